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

// A folder that could not be searched, so that its images (if any) are
// missing from the batch: the caller names it and counts it as a failure.
struct FolderProblem {
  std::string path;    // the folder
  std::string reason;  // the system's words for it ("Permission denied")
};

// How a folder is searched.
struct FolderSearch {
  // Every depth, not only the folder's own files.
  bool recursive = false;
  // A folder left out with everything below it when it lies below the folder
  // searched: the output folder, so that a run never takes its own outputs.
  // Compared by path after resolving links; "" leaves nothing out.
  std::string leave_out = {};
  // Hears of each folder that cannot be read (null: none is said).
  std::function<void(const FolderProblem&)> problem = {};
};

// Calls `each` for the supported image files inside `folder`, in an order
// that does not change from run to run: a folder's files in code-point order
// of their names, then its subfolders in the same order. When recursive,
// every depth is searched (without a limit: the walk keeps its own list of
// folders, not the call stack), names that start with a dot (hidden files
// and folders) are left out, and a link to a folder is not followed (no
// loop, no escape from the tree); a link to a file is taken as a file.
// Otherwise the folder's own files only, hidden ones too. A folder that
// cannot be read (the one given or one below it) goes to `search.problem`.
// Returns the number of files found.
std::size_t images_in_folder(const std::string& folder, const FolderSearch& search,
                             const std::function<void(Input)>& each);

// Whether `in`, found by searching a folder (Input::folder not empty), lies
// in `out_dir` (or below it) while `out_dir` lies below the folder searched:
// one of the run's own outputs, listed before the output folder was chosen.
// A run leaves it out, as the search itself does (FolderSearch::leave_out).
bool in_own_output_folder(const Input& in, const std::string& out_dir);

}  // namespace trellin::processing
