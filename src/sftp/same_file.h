#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sftp/attributes.h"

// The check after an OPEN or OPENDIR of a canonical path (one REALPATH gave, so with no symbolic
// link in it): version 3 has no open that leaves links alone, so a link put there since the
// REALPATH would be followed. What the server says of the handle (FSTAT) must agree with what it
// said of the path just before (LSTAT); the two are different files when they do not.
namespace sftp {

// The attributes are a symbolic link's.
bool isLink(const Attributes& a);

// Why a canonical path's LSTAT does not show what it may hold (a regular file, or a folder when
// folder is set): "a symbolic link is there now", or "it is no longer a file" / "... a folder".
// None when it does, or when the server reported no file type.
std::optional<std::string> unexpectedAtPath(const Attributes& atPath, bool folder);

// The first field reported on both sides that differs between the path's LSTAT and the handle's
// FSTAT: "type", "size", "modification time", "permissions" or "owner"; none when they agree.
// A field one side leaves out is not compared: servers report what they have.
std::optional<std::string_view> openedDiffers(const Attributes& atPath, const Attributes& opened);

// The check of a handle: fstat's failure, or changedError when opened differs from atPath; none
// when they agree. A folder's handle that the server cannot stat (OpenSSH answers FSTAT of a
// directory handle with a failure status) passes: a folder is checked by the LSTAT after its open.
std::optional<Error> checkOpened(const Result<Attributes>& opened, const Attributes& atPath, bool folder);

// LSTATs of a folder sent right behind its OPENDIR. Where the server cannot FSTAT the handle,
// a link put there for the OPENDIR must also be gone again at each of these to go unseen.
inline constexpr std::size_t kLstatsAfterOpenDir = 3;

// REALPATHs of a file sent right before and right behind its OPEN, in the same write: a link put
// on the path's way for the OPEN (a folder of it swapped, say, which the FSTAT cannot tell since
// the LSTAT went that way too) must be gone again at each of them to go unseen.
inline constexpr std::size_t kRealPathsAroundOpen = 4;

// The check of one of those REALPATHs: its failure, or changedError when the canonical path no
// longer resolves to itself or the server cannot resolve it (an error status).
std::optional<Error> checkResolvesToItself(const Result<std::string>& real, std::string_view path, bool folder);

// The check of a folder's LSTAT sent right behind its OPENDIR: its failure, or changedError when
// it shows something else than the one before (a link there since, or another folder); none when
// both agree.
std::optional<Error> checkAfterOpen(const Result<Attributes>& after, const Attributes& atPath);

// The error of a path that changed between its check and its open (ErrorKind::Changed): "The file
// changed while it was opened (<why>); try again", or "The folder ..." when folder is set.
Error changedError(bool folder, std::string_view why);

// The check of the "." entry of a checked folder's listing: changedError when its attributes differ
// from the folder's LSTAT. Servers give "." the attributes of the folder they read (OpenSSH: of the
// path as it resolves when the page is read, so a link followed then shows here too).
std::optional<Error> checkDotEntry(const Attributes& dot, const Attributes& atPath);

}  // namespace sftp
