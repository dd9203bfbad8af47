// The ban file on disk: "bans.txt" beside the accounts file, read whole
// within its size limit and replaced atomically and durably, as the
// accounts file is (temporary file beside it, mode 0600, the owner of the
// file it replaces, fsync, rename). Only the server writes it; an operator
// who edits it by hand has the server read it again with a reload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bans/ban_list.h"

namespace krv {

inline constexpr const char* kBanFileName = "bans.txt";

// The ban file's path for an accounts file path: its directory, then
// kBanFileName.
std::string BanFilePath(const std::string& accounts_file);

// Reads the bans in force at `now`. A missing file is an empty list. On
// failure `bans` is untouched and `error` says why (a file that is not a
// regular file, one too large, a line at fault).
bool LoadBanFile(const std::string& path, std::int64_t now, std::vector<Ban>& bans,
                 std::string& error);

// Replaces the file with the list. On failure the file is as it was.
bool SaveBanFile(const std::string& path, const std::vector<Ban>& bans, std::string& error);

}  // namespace krv
