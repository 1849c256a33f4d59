// The inputs of a batch: the images found in what the user gives (files one
// by one, folders at one level or at every depth), each with the folder its
// output goes to below the output folder, so that a tree dropped whole comes
// out as the same tree. Shared by the window and the command-line tool.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace trellin::processing {

struct Input {
  std::string path;
  // The folder of its output relative to the output folder: its own folder
  // relative to the folder given ("2026/trip"), "" for a file given by
  // itself or found directly inside the folder given.
  std::string folder = {};
};

// Calls `each` for the supported image files inside `folder`, in an order
// that does not change from run to run: a folder's files in code-point order
// of their names, then its subfolders in the same order. With `recursive`
// every depth is searched, names that start with a dot (hidden files and
// folders) are left out, and a link to a folder is not followed (no loop, no
// escape from the tree); a link to a file is taken as a file. Without it,
// the folder's own files only, hidden ones too. Folders that cannot be read
// give nothing. Returns the number of files found.
std::size_t images_in_folder(const std::string& folder, bool recursive, const std::function<void(Input)>& each);

}  // namespace trellin::processing
