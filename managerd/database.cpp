#include "managerd/database.h"

#include <charconv>

namespace holt::managerd {

bool sqlRow::isNull(size_t i) const {
  return i >= cells.size() || std::holds_alternative<std::monostate>(cells[i]);
}

std::string sqlRow::text(size_t i) const {
  if (i >= cells.size()) return {};
  if (auto s = std::get_if<std::string>(&cells[i])) return *s;
  if (auto n = std::get_if<int64_t>(&cells[i])) return std::to_string(*n);
  return {};
}

int64_t sqlRow::integer(size_t i) const {
  if (i >= cells.size()) return 0;
  if (auto n = std::get_if<int64_t>(&cells[i])) return *n;
  if (auto s = std::get_if<std::string>(&cells[i])) {
    int64_t v = 0;
    std::from_chars(s->data(), s->data() + s->size(), v);
    return v;
  }
  return 0;
}

std::optional<int64_t> sqlRow::optInteger(size_t i) const {
  if (isNull(i)) return std::nullopt;
  return integer(i);
}

bool isPostgresLocation(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::vector<Result<uint64_t>> database::withNextSerials(std::span<const serialWriter> writes) {
  std::vector<Result<uint64_t>> out;
  out.reserve(writes.size());
  for (const auto& write : writes) out.push_back(withNextSerial(write));
  return out;
}

}  // namespace holt::managerd
