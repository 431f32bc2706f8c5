/*
 * Bounds the text kept from a child's standard error and rejects unusable command lines before a
 * start. Text gathers in one string until it passes the limit, then splits into a fixed head and a
 * sliding tail, joined at the end.
 */
#include "platform/process_parts.h"

#include "platform/fs.h"

namespace holt {

void keptText::append(const char* data, size_t n) {
  if (limit_ == 0 || !cut_) {
    head_.append(data, n);
    if (limit_ != 0 && head_.size() > limit_) {
      cut_ = true;
      // With limit 10, "abcdefghijkl" leaves "abcde" in the head and "hijkl" in the tail.
      tail_.assign(head_, half_, std::string::npos);
      head_.resize(half_);
      shrinkTail();
    }
    return;
  }
  tail_.append(data, n);
  // Compacting only once the tail has doubled keeps appends linear.
  if (tail_.size() > 2 * half_ + 65536) shrinkTail();
}

std::string keptText::take() {
  if (!cut_) return std::move(head_);
  shrinkTail();
  std::string out = std::move(head_);
  out.append("\n\xE2\x80\xA6\n");
  out.append(tail_);
  return out;
}

void keptText::shrinkTail() {
  if (tail_.size() > half_) tail_.erase(0, tail_.size() - half_);
}

Status checkArguments(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return fail("exec: no command");
  HOLT_TRY(checkNoNUL("program name", program));
  for (const auto& a : args) {
    HOLT_TRY(checkNoNUL("argument", a));
  }
  return {};
}

}  // namespace holt
