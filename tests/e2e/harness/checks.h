// The three checks after the clients have gone quiet:
//   convergence   both folders and the server's live tree hold the same
//                 paths, kinds and bytes;
//   nothing lost  every token that no schedule destroyed is in both folders,
//                 at one of its paths or at a conflict name made from one
//                 (a token only in a recycle bin or a working file is lost);
//   records       each daemon's file event database says what its folder
//                 holds (kind, size, hash), with no rows for missing paths,
//                 and its working directory holds nothing but the recycle bin.
// Each returns the problems found, one line each; none means it holds.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ledger.h"
#include "tree.h"

namespace tidewell::e2e {

// Where each token is in a folder: token to the paths of the files that
// hold it.
using TokenIndex = std::map<std::string, std::vector<std::string>>;

TokenIndex IndexTokens(const std::string& root, const Tree& tree);

// `path` with every conflict suffix ("_COMPUTER_Mon-DD-HHMMSS-YYYY_Conflict"
// and its "_N", the other reasons too) taken out of each component: the
// path the entry had before it was renamed aside, perhaps several times.
std::string PathBeforeConflicts(const std::string& path);

// Whether the entry at `found` is the one recorded at `recorded` or a
// conflict copy of it: component by component the same before conflicts,
// or a conflict name whose stem was cut to fit the longest name (a prefix
// of the recorded stem, cut short, with the same extension).
bool IsCopyOf(const std::string& found, const std::string& recorded);

std::vector<std::string> CheckConvergence(const std::map<std::string, Tree>& folders, const Tree& server);

std::vector<std::string> CheckNothingLost(const Ledger& ledger, const std::map<std::string, TokenIndex>& folders);

std::vector<std::string> CheckRecords(const std::string& name, const Tree& folder, const Tree& records);

// Anything in the working directory of `folder` but the recycle bin.
std::vector<std::string> CheckWorkingDirectory(const std::string& name, const std::string& folder);

}  // namespace tidewell::e2e
