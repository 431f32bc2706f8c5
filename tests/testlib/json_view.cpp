#include "testlib/json_view.h"

#include <simdjson.h>

namespace holt::test {

namespace {

struct document {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
};

}  // namespace

struct jsonView::node {
  std::shared_ptr<const document> doc;
  simdjson::dom::element value;
};

jsonView jsonView::parse(std::string_view text) {
  auto doc = std::make_shared<document>();
  jsonView out;
  if (doc->parser.parse(simdjson::padded_string(text)).get(doc->root) != simdjson::SUCCESS) {
    return out;
  }
  const simdjson::dom::element root = doc->root;
  out.node_ = std::make_shared<const node>(node{std::move(doc), root});
  return out;
}

jsonView jsonView::operator[](std::string_view key) const {
  jsonView out;
  simdjson::dom::object obj;
  simdjson::dom::element member;
  if (node_ && node_->value.get(obj) == simdjson::SUCCESS &&
      obj.at_key(key).get(member) == simdjson::SUCCESS) {
    out.node_ = std::make_shared<const node>(node{node_->doc, member});
  }
  return out;
}

jsonView jsonView::operator[](size_t index) const {
  jsonView out;
  simdjson::dom::array arr;
  simdjson::dom::element item;
  if (node_ && node_->value.get(arr) == simdjson::SUCCESS &&
      arr.at(index).get(item) == simdjson::SUCCESS) {
    out.node_ = std::make_shared<const node>(node{node_->doc, item});
  }
  return out;
}

bool jsonView::isObject() const { return node_ && node_->value.is_object(); }

bool jsonView::isArray() const { return node_ && node_->value.is_array(); }

size_t jsonView::size() const {
  simdjson::dom::array arr;
  simdjson::dom::object obj;
  if (!node_) return 0;
  if (node_->value.get(arr) == simdjson::SUCCESS) return arr.size();
  if (node_->value.get(obj) == simdjson::SUCCESS) return obj.size();
  return 0;
}

std::vector<jsonView> jsonView::items() const {
  std::vector<jsonView> out;
  simdjson::dom::array arr;
  if (!node_ || node_->value.get(arr) != simdjson::SUCCESS) return out;
  for (simdjson::dom::element item : arr) {
    jsonView v;
    v.node_ = std::make_shared<const node>(node{node_->doc, item});
    out.push_back(std::move(v));
  }
  return out;
}

bool jsonView::contains(std::string_view key) const { return (*this)[key].exists(); }

std::string jsonView::value(std::string_view key, std::string_view fallback) const {
  const jsonView v = (*this)[key];
  std::string_view text;
  if (!v.node_ || v.node_->value.get(text) != simdjson::SUCCESS) return std::string(fallback);
  return std::string(text);
}

bool jsonView::value(std::string_view key, bool fallback) const {
  const jsonView v = (*this)[key];
  bool b = false;
  if (!v.node_ || v.node_->value.get(b) != simdjson::SUCCESS) return fallback;
  return b;
}

int64_t jsonView::integer(std::string_view key, int64_t fallback) const {
  const jsonView v = (*this)[key];
  int64_t n = 0;
  if (!v.node_ || v.node_->value.get(n) != simdjson::SUCCESS) return fallback;
  return n;
}

std::string jsonView::dump() const {
  if (!node_) return "<nothing>";
  return simdjson::minify(node_->value);
}

}  // namespace holt::test
