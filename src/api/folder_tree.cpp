#include "api/folder_tree.h"

std::string folderPath(const FolderTree& tree, std::size_t folder) {
  std::string path(tree.Folders[folder].PathBytes, '\0');
  std::size_t end = path.size();
  for (std::size_t f = folder; tree.Folders[f].Parent != WalkedFolder::kNoParent; f = tree.Folders[f].Parent) {
    const WalkedFolder& here = tree.Folders[f];
    const std::string& name = tree.Folders[here.Parent].Children[here.Slot].Entry.Name;
    end -= name.size();
    path.replace(end, name.size(), name);
    if (end > 0) path[--end] = '/';
  }
  return path;
}
