#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/response_writer.h"

// The Content-Type under which a browser may show the file named filename in its own tab, by its
// extension (any case): images but SVG, PDF, plain text, audio and video, whose viewers run
// nothing from the file. None for every other file (HTML, SVG, XML, scripts, unknown): those are
// only ever saved.
std::optional<std::string_view> inlineType(std::string_view filename);

// The download's inline parameter: absent, empty or "0" false, "1" true; none for anything else.
std::optional<bool> inlineParameter(std::string_view value);
inline constexpr std::string_view kInlineParameterRefused = "Parameter 'inline' must be 1 or 0.";

// How a download's reply presents its file.
struct Presentation {
  std::string ContentType;
  std::string Disposition;  // Content-Disposition, with the file's name
  bool Inline = false;      // shown in the browser: the reply is sandboxed too
};

// Shown inline when asked for and the file's type is one of inlineType's; else saved, as
// application/octet-stream with Content-Disposition: attachment.
Presentation presentation(std::string_view filename, bool inlineWanted);

// Sets the presentation's headers: Content-Type, Content-Disposition, and for an inline reply
// Content-Security-Policy: sandbox, so that nothing from the SFTP server runs on the service's
// origin.
void setPresentation(http::ResponseWriter& w, const Presentation& shown);

// Every download reply: the browser takes the Content-Type as given and never guesses another
// from the bytes (a text file that looks like HTML stays text).
void forbidSniffing(http::ResponseWriter& w);
