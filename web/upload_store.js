// Where an upload that has not ended is remembered across a reload: its tus URL in
// localStorage, under the folder, name, size and modification time of the file, so that the
// same file chosen again into the same folder goes on where the server stands. The URL is no
// key: every request with it presents the key, and only the key that began the upload may use it.

const PREFIX = "vantorel.upload.";

export function uploadKey(folder, file) {
  return PREFIX + JSON.stringify([folder, file.name, file.size, file.lastModified]);
}

// storage: localStorage, or a test's stand-in with getItem, setItem, removeItem.
export function createUploadStore(storage) {
  return {
    // The { url, started } remembered for this file in this folder, or null.
    find(folder, file) {
      try {
        const v = JSON.parse(storage.getItem(uploadKey(folder, file)) || "null");
        return v && typeof v.url === "string" && v.url.startsWith("/api/sftp/uploads/") ? v : null;
      } catch (e) {
        return null; // not ours, or written by another version: as if nothing were there
      }
    },
    remember(folder, file, url, started) {
      try {
        storage.setItem(uploadKey(folder, file), JSON.stringify({ url, started }));
      } catch (e) {
        // Storage full or refused: the upload goes on, it just cannot resume after a reload.
      }
    },
    forget(folder, file) {
      storage.removeItem(uploadKey(folder, file));
    },
  };
}
