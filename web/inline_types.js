// What the service shows in the browser rather than as a download (download and signed links
// with inline=1), by extension, with the type the page gives a blob: of it. SVG and HTML stay
// out: their scripts would run on this origin. Kept in step with the service's own table.
const TEXT = "text/plain; charset=utf-8";
const INLINE = {
  png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp",
  avif: "image/avif", bmp: "image/bmp", ico: "image/vnd.microsoft.icon",
  pdf: "application/pdf",
  txt: TEXT, log: TEXT, md: TEXT, csv: TEXT, // csv as text: browsers save text/csv rather than show it
  mp3: "audio/mpeg", ogg: "audio/ogg", oga: "audio/ogg", opus: "audio/ogg", wav: "audio/wav",
  flac: "audio/flac", m4a: "audio/mp4",
  mp4: "video/mp4", webm: "video/webm", ogv: "video/ogg", mov: "video/quicktime",
};

// The type name opens as in a browser tab, or "" when it downloads instead.
export function inlineTypeOf(name) {
  const s = String(name);
  const dot = s.lastIndexOf(".");
  if (dot <= 0) return "";
  return Object.hasOwn(INLINE, s.slice(dot + 1).toLowerCase()) ? INLINE[s.slice(dot + 1).toLowerCase()] : "";
}
