#include "state/config.h"

#include <simdjson.h>

#include <array>
#include <charconv>

#include "manager/records.h"
#include "state/paths.h"
#include "support/fs.h"
#include "support/text.h"

namespace holt {

namespace {

// ---- writing --------------------------------------------------------------

void member(std::string& out, std::string_view indent, std::string_view key,
            std::string_view value, bool last) {
  out.append(indent);
  out.push_back('"');
  out.append(key);
  out.append("\": ");
  out.append(value);
  out.append(last ? "\n" : ",\n");
}

// ---- reading --------------------------------------------------------------
//
// The rules and error texts are those of the manager replies' reader.

using simdjson::dom::element;
using simdjson::dom::element_type;

std::string_view jsonTypeName(element_type t) {
  switch (t) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "boolean";
    case element_type::NULL_VALUE: return "null";
  }
  return "value";
}

std::string quoted(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 2);
  out.push_back('"');
  out.append(key);
  out.push_back('"');
  return out;
}

Error typeError(const element& value, std::string_view key, std::string_view want) {
  return makeError("json: cannot decode " + std::string(jsonTypeName(value.type())) + " into " +
                   quoted(key) + " of type " + std::string(want));
}

// The number as written, near enough for an error text.
std::string numberText(const element& v) {
  char buf[40];
  std::to_chars_result r{};
  switch (v.type()) {
    case element_type::INT64: r = std::to_chars(buf, buf + sizeof buf, v.get_int64().value_unsafe()); break;
    case element_type::UINT64: r = std::to_chars(buf, buf + sizeof buf, v.get_uint64().value_unsafe()); break;
    default: {
      r = std::to_chars(buf, buf + sizeof buf, v.get_double().value_unsafe());
      std::string s(buf, r.ptr);
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      return s;
    }
  }
  return std::string(buf, r.ptr);
}

// Picks the field for a member key: an exact match first, otherwise one that
// differs only in ASCII letter case. Returns N when none matches.
template <size_t N>
size_t matchKey(const std::array<std::string_view, N>& names, std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return i;
  }
  for (size_t i = 0; i < N; ++i) {
    if (equalFoldASCII(names[i], key)) return i;
  }
  return N;
}

Status readText(const element& value, std::string_view key, std::string& out) {
  if (value.is_null()) return {};
  std::string_view s;
  if (value.type() != element_type::STRING || value.get_string().get(s) != simdjson::SUCCESS) {
    return std::unexpected(typeError(value, key, "string"));
  }
  out.assign(s);
  return {};
}

// Only a number written as an integer that fits: 1.0, 1e3 and values past
// the int64 range are rejected.
Status readInt64(const element& value, std::string_view key, int64_t& out) {
  if (value.is_null()) return {};
  switch (value.type()) {
    case element_type::INT64: out = value.get_int64().value_unsafe(); return {};
    case element_type::UINT64:
      return fail("json: number " + numberText(value) + " is out of range for " + quoted(key) +
                  " of type integer");
    case element_type::DOUBLE:
      return fail("json: number " + numberText(value) + " is not an integer for " + quoted(key));
    default: return std::unexpected(typeError(value, key, "integer"));
  }
}

constexpr std::array<std::string_view, 3> kCertKeys{"path", "principal", "expires_at"};

Status readCert(const element& value, std::string_view name, certCache& out) {
  if (value.is_null()) return {};
  if (value.type() != element_type::OBJECT) {
    return std::unexpected(typeError(value, "certificates." + std::string(name), "object"));
  }
  const simdjson::dom::object obj = value.get_object().value_unsafe();
  for (auto field : obj) {
    Status ok;
    switch (matchKey(kCertKeys, field.key)) {
      case 0: ok = readText(field.value, kCertKeys[0], out.Path); break;
      case 1: ok = readText(field.value, kCertKeys[1], out.Principal); break;
      case 2: ok = readInt64(field.value, kCertKeys[2], out.ExpiresAt); break;
      default: break;
    }
    if (!ok) return ok;
  }
  return {};
}

Status readCerts(const element& value, std::map<std::string, certCache>& out) {
  if (value.is_null()) return {};
  if (value.type() != element_type::OBJECT) {
    return std::unexpected(typeError(value, "certificates", "object"));
  }
  const simdjson::dom::object obj = value.get_object().value_unsafe();
  for (auto field : obj) {
    certCache entry;
    if (auto ok = readCert(field.value, field.key, entry); !ok) return ok;
    out[std::string(field.key)] = std::move(entry);
  }
  return {};
}

constexpr std::array<std::string_view, 6> kConfigKeys{
    "manager_url", "device_id", "device_token", "public_key", "private_key", "certificates"};

}  // namespace

std::string encodeCLIConfig(const cliConfig& cfg) {
  std::string out = "{\n";
  const bool hasCerts = !cfg.Certs.empty();
  member(out, "  ", "manager_url", jsonQuote(cfg.ManagerURL), false);
  member(out, "  ", "device_id", jsonQuote(cfg.DeviceID), false);
  member(out, "  ", "device_token", jsonQuote(cfg.DeviceToken), false);
  member(out, "  ", "public_key", jsonQuote(cfg.PublicKey), false);
  member(out, "  ", "private_key", jsonQuote(cfg.PrivateKey), !hasCerts);
  if (hasCerts) {
    out.append("  \"certificates\": {\n");
    size_t left = cfg.Certs.size();
    for (const auto& [name, cert] : cfg.Certs) {  // std::map: byte order
      out.append("    ");
      out.append(jsonQuote(name));
      out.append(": {\n");
      member(out, "      ", "path", jsonQuote(cert.Path), false);
      member(out, "      ", "principal", jsonQuote(cert.Principal), false);
      member(out, "      ", "expires_at", itoa(cert.ExpiresAt), true);
      out.append(--left == 0 ? "    }\n" : "    },\n");
    }
    out.append("  }\n");
  }
  out.append("}\n");
  return out;
}

Result<cliConfig> decodeCLIConfig(std::string_view data) {
  if (trimASCIISpace(data).empty()) return fail("json: unexpected end of JSON input");
  simdjson::dom::parser parser;
  element doc;
  if (auto err = parser.parse(data.data(), data.size()).get(doc); err != simdjson::SUCCESS) {
    return fail(std::string("json: ") + simdjson::error_message(err));
  }
  cliConfig cfg;
  if (doc.is_null()) return cfg;  // null leaves every field empty
  if (doc.type() != element_type::OBJECT) {
    return fail("json: cannot decode " + std::string(jsonTypeName(doc.type())) +
                " into configuration");
  }
  const simdjson::dom::object obj = doc.get_object().value_unsafe();
  for (auto field : obj) {
    Status ok;
    switch (matchKey(kConfigKeys, field.key)) {
      case 0: ok = readText(field.value, kConfigKeys[0], cfg.ManagerURL); break;
      case 1: ok = readText(field.value, kConfigKeys[1], cfg.DeviceID); break;
      case 2: ok = readText(field.value, kConfigKeys[2], cfg.DeviceToken); break;
      case 3: ok = readText(field.value, kConfigKeys[3], cfg.PublicKey); break;
      case 4: ok = readText(field.value, kConfigKeys[4], cfg.PrivateKey); break;
      case 5: ok = readCerts(field.value, cfg.Certs); break;
      default: break;
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return cfg;
}

Result<loadedConfig> loadCLIConfig() {
  auto p = paths();
  if (!p) return std::unexpected(p.error());
  auto content = readFileIfExists(p->configFile);
  if (!content) return std::unexpected(content.error());
  if (content->absent) return loadedConfig{cliConfig{}, p->configFile};
  auto cfg = decodeCLIConfig(content->data);
  if (!cfg) {
    // Built by hand rather than with wrap(): the path may itself hold "%w".
    Error inner = cfg.error();
    std::string text = "invalid " + p->configFile + ": " + inner.text;
    return std::unexpected(Error{std::move(text), std::make_shared<const Error>(std::move(inner))});
  }
  return loadedConfig{std::move(*cfg), p->configFile};
}

Status saveCLIConfig(const cliConfig& cfg) {
  auto p = paths();
  if (!p) return std::unexpected(p.error());
  if (auto ok = makeDirs(p->stateDir, 0700); !ok) return ok;
  // A temporary file renamed over config.json: a failed write never leaves
  // half a file behind and never loses the device token.
  return writeFileAtomic(p->configFile, encodeCLIConfig(cfg), 0600);
}

}  // namespace holt
