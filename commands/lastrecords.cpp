/*
 * Keeps server records in one JSON file that is read whole, changed in memory and written back
 * whole. The two functions that change it load through readAll and call writeAll only when the
 * list differs. lastRecord just reads, and checks the record before handing it out.
 */
#include "commands/lastrecords.h"

#include <algorithm>
#include <vector>

#include "platform/fs.h"
#include "state/paths.h"

namespace holt {
namespace {

// The kept records; an unreadable or damaged file counts as empty.
std::vector<server> readAll(const std::string& path) {
  std::vector<server> list;
  auto text = readFileIfExists(path);
  if (!text || text->absent) return list;
  // Clearing keeps a partly decoded list from being used. The next keepLastRecord then replaces
  // the damaged file with a list of one.
  if (!decodeJSON(text->data, list)) list.clear();
  return list;
}

Status writeAll(const statePaths& state, const std::vector<server>& list) {
  HOLT_TRY(makeDirs(state.stateDir, 0700));
  return writeFileAtomic(state.lastRecords, encodeJSON(list) + "\n", 0600);
}

}  // namespace

std::optional<checkedServer> lastRecord(std::string_view name) {
  auto state = paths();
  if (!state) return std::nullopt;
  for (auto& s : readAll(state->lastRecords)) {
    if (s.Name != name) continue;
    auto checked = checkServer(std::move(s));
    // The first record with the name decides; a failed check ends the search.
    if (!checked) return std::nullopt;
    return std::move(*checked);
  }
  return std::nullopt;
}

Status keepLastRecord(const server& srv) {
  HOLT_TRY_ASSIGN(auto state, paths());
  auto list = readAll(state.lastRecords);
  auto it =
      std::find_if(list.begin(), list.end(), [&](const server& s) { return s.Name == srv.Name; });
  if (it != list.end()) {
    if (*it == srv) return {};
    *it = srv;
  } else {
    list.push_back(srv);
  }
  return writeAll(state, list);
}

Status dropLastRecords(const std::set<std::string, std::less<>>& names, bool onlyThese) {
  HOLT_TRY_ASSIGN(auto state, paths());
  auto list = readAll(state.lastRecords);
  size_t before = list.size();
  // With onlyThese false, names outside the set go, so an empty set drops every record.
  std::erase_if(list, [&](const server& s) { return names.contains(s.Name) == onlyThese; });
  if (list.size() == before) return {};
  return writeAll(state, list);
}

}  // namespace holt
