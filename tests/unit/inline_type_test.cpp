#include "api/inline_type.h"

#include <gtest/gtest.h>

#include <optional>

TEST(InlineType, ShowsOnlyTypesWhoseViewersRunNothingFromTheFile) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"a.bmp", "image/bmp"},
      {"favicon.ICO", "image/vnd.microsoft.icon"},
      {"report.Pdf", "application/pdf"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"app.log", "text/plain; charset=utf-8"},
      {"README.md", "text/plain; charset=utf-8"},
      {"sales.CSV", "text/plain; charset=utf-8"},
      {"a.mp3", "audio/mpeg"},
      {"a.ogg", "audio/ogg"},
      {"a.oga", "audio/ogg"},
      {"a.opus", "audio/ogg"},
      {"a.wav", "audio/wav"},
      {"a.flac", "audio/flac"},
      {"a.m4a", "audio/mp4"},
      {"a.mp4", "video/mp4"},
      {"a.webm", "video/webm"},
      {"a.ogv", "video/ogg"},
      {"clip.MOV", "video/quicktime"},
      {"backup.tar.png", "image/png"},
      // What would run on the service's origin, or what nothing says is safe, is saved.
      {"page.html", std::nullopt},
      {"page.htm", std::nullopt},
      {"drawing.svg", std::nullopt},
      {"feed.xml", std::nullopt},
      {"app.js", std::nullopt},
      {"a.png.html", std::nullopt},
      {"a.exe", std::nullopt},
      {"README", std::nullopt},
      {"png", std::nullopt},
      {"a.png.", std::nullopt},
      {"dir.png/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(inlineType(name), type) << name;
}

TEST(InlineType, PresentsAFileShownOnlyWhenAskedAndItsTypeAllows) {
  struct Case {
    const char* Name;
    bool Wanted;
    const char* Type;
    const char* Disposition;
  };
  const Case cases[] = {
      {"a.png", true, "image/png", R"(inline; filename="a.png")"},
      {"a.png", false, "application/octet-stream", R"(attachment; filename="a.png")"},
      {"page.html", true, "application/octet-stream", R"(attachment; filename="page.html")"},
      // The same name parameters as a saved file's.
      {"caf\xC3\xA9 \"1\".txt", true, "text/plain; charset=utf-8",
       "inline; filename=\"caf\xC3\xA9 _1_.txt\"; filename*=UTF-8''caf%C3%A9%20%221%22.txt"},
  };
  for (const Case& c : cases) {
    const Presentation p = presentation(c.Name, c.Wanted);
    EXPECT_EQ(p.ContentType, c.Type) << c.Name;
    EXPECT_EQ(p.Disposition, c.Disposition) << c.Name;
    EXPECT_EQ(p.Inline, std::string_view(c.Disposition).starts_with("inline")) << c.Name;
  }
}

TEST(InlineType, TheParameterIsOneOrZero) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"", false}, {"0", false}, {"1", true}, {"true", std::nullopt}, {"yes", std::nullopt},
      {"01", std::nullopt}, {" 1", std::nullopt}, {"2", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(inlineParameter(value), want) << value;
}
