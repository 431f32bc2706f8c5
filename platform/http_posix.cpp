// libcurl transport. One easy handle serves the whole process, so calls in
// a row reuse the connection (and its TLS session).
//
// libcurl is loaded with dlopen on the first exchange rather than linked:
// it pulls in some thirty libraries whose loading and relocation would
// otherwise dominate the start-up of every command, most of which never
// talk to the manager. The curl headers are used for types and constants
// only; every call goes through the table below.
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "platform/http.h"

namespace holt {

namespace {

constexpr long timeoutMillis = 30000;
constexpr const char* curlLibrary = "libcurl.so.4";
constexpr size_t bodySlack = 64;

// The entry points of libcurl we use, resolved from the loaded library.
// The variadic ones keep their prototype, so arguments are passed exactly
// as to a linked call.
struct curlAPI {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Loads the library and fills the table; returns an error text, empty on
// success. The library stays loaded for the life of the process.
std::string loadCurl(curlAPI& api) {
  ::dlerror();
  // Lazy binding, as for a linked library: the functions of libcurl and
  // its libraries that a transfer never calls are never looked up.
  void* lib = ::dlopen(curlLibrary, RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return std::string("load ") + curlLibrary + ": " + (why != nullptr ? why : "unknown error");
  }
  std::string missing;
  auto resolve = [&](auto& slot, const char* name) {
    void* sym = ::dlsym(lib, name);
    if (sym == nullptr) {
      if (missing.empty()) missing = name;
      return;
    }
    // POSIX guarantees that a data pointer from dlsym converts to the
    // function pointer it names.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
  resolve(api.global_init, "curl_global_init");
  resolve(api.global_cleanup, "curl_global_cleanup");
  resolve(api.easy_init, "curl_easy_init");
  resolve(api.easy_cleanup, "curl_easy_cleanup");
  resolve(api.easy_reset, "curl_easy_reset");
  resolve(api.easy_setopt, "curl_easy_setopt");
  resolve(api.easy_perform, "curl_easy_perform");
  resolve(api.easy_getinfo, "curl_easy_getinfo");
  resolve(api.easy_strerror, "curl_easy_strerror");
  resolve(api.slist_append, "curl_slist_append");
  resolve(api.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) {
    api = curlAPI{};  // never half a table
    return std::string("load ") + curlLibrary + ": symbol " + missing + " not found";
  }
  return {};
}

// The process-wide handle; libcurl is loaded and initialised with it.
class curlSession {
 public:
  curlSession() {
    loadError_ = loadCurl(api_);
    if (!loadError_.empty()) return;
    init_ = api_.global_init(CURL_GLOBAL_DEFAULT);
    if (init_ == CURLE_OK) handle_ = api_.easy_init();
  }
  ~curlSession() {
    if (handle_ != nullptr) api_.easy_cleanup(handle_);
    if (init_ == CURLE_OK) api_.global_cleanup();
  }
  curlSession(const curlSession&) = delete;
  curlSession& operator=(const curlSession&) = delete;

  const curlAPI& api() const { return api_; }
  CURL* handle() const { return handle_; }
  // Drops the handle with its connection cache and starts a fresh one.
  void renew() {
    if (handle_ == nullptr) return;
    api_.easy_cleanup(handle_);
    handle_ = api_.easy_init();
  }
  // Why there is no handle: the library did not load, or did not start.
  std::string initError() const {
    if (!loadError_.empty()) return loadError_;
    return api_.easy_strerror(init_ != CURLE_OK ? init_ : CURLE_FAILED_INIT);
  }
  std::mutex& mutex() { return mu_; }

 private:
  curlAPI api_;
  std::string loadError_;
  CURLcode init_ = CURLE_FAILED_INIT;
  CURL* handle_ = nullptr;
  std::mutex mu_;
};

curlSession& session() {
  static curlSession s;
  return s;
}

// Frees a header list through the loaded library.
class headerList {
 public:
  explicit headerList(const curlAPI& api) : api_(api) {}
  ~headerList() {
    if (list_ != nullptr) api_.slist_free_all(list_);
  }
  headerList(const headerList&) = delete;
  headerList& operator=(const headerList&) = delete;

  bool add(const std::string& line) {
    curl_slist* l = api_.slist_append(list_, line.c_str());
    if (l == nullptr) return false;
    list_ = l;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const curlAPI& api_;
  curl_slist* list_ = nullptr;
};

struct transfer {
  httpReply reply;
  size_t maxBody = 0;
  bool truncated = false;
  bool sized = false;  // the body's buffer has been sized from Content-Length
  bool headersEnded = false;  // the blank line after the final reply's headers came
  const curlAPI* curl = nullptr;
  CURL* handle = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  if (!t->sized) {
    // A large reply (the whole inventory) is taken in one allocation
    // rather than grown by doubling: every doubling copies the body and
    // touches fresh pages, which costs more than the transfer itself. The
    // spare bytes at the end let a JSON parser that reads past the end
    // (simdjson wants 64) use the buffer as it is.
    t->sized = true;
    curl_off_t length = -1;
    if (t->curl->easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length > 0) {
      t->reply.body.reserve(std::min(static_cast<size_t>(length), t->maxBody) + bodySlack);
    }
  }
  size_t room = t->maxBody - t->reply.body.size();
  if (n <= room) {
    t->reply.body.append(data, n);
    return n;
  }
  // Keep what fits and end the transfer: a short count aborts it.
  t->reply.body.append(data, room);
  t->truncated = true;
  return room;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not
// Found"); interim 1xx replies come first and are overwritten.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") t->headersEnded = true;
  if (line.starts_with("HTTP/")) {
    t->headersEnded = false;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string_view reason;
    auto sp = line.find(' ');  // after the version
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');  // after the code
      if (sp2 != std::string_view::npos) reason = rest.substr(sp2 + 1);
    }
    while (!reason.empty() && (reason.front() == ' ' || reason.front() == '\t')) reason.remove_prefix(1);
    while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\t')) reason.remove_suffix(1);
    t->reply.statusText.assign(reason);
  }
  return n;
}

}  // namespace

Result<httpReply> httpExchange(const httpRequest& req) {
  auto& s = session();
  std::lock_guard lock(s.mutex());
  std::string prefix(req.method);
  prefix += ' ';
  prefix += req.url;
  if (s.handle() == nullptr) {
    return fail(prefix + ": " + s.initError());
  }
  const curlAPI& curl = s.api();
  CURL* h = s.handle();
  curl.easy_reset(h);  // keeps the connection cache

  transfer t;
  t.maxBody = req.maxBody;
  t.curl = &curl;
  t.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {};

  headerList headers(curl);
  auto addHeader = [&](const std::string& line) { return headers.add(line); };
  bool ok = true;
  for (const auto& line : req.headers) ok = ok && addHeader(line);
  ok = ok && addHeader("Expect:");  // no 100-continue round trip

  bool post = req.method == "POST";
  bool sendsBody = req.body != nullptr || post;
  if (sendsBody && req.body == nullptr) {
    // libcurl labels a bare POST as a form; an empty body has no type.
    ok = ok && addHeader("Content-Type:");
  }
  if (!ok) return fail(prefix + ": " + curl.easy_strerror(CURLE_OUT_OF_MEMORY));

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl.easy_setopt(h, opt, value);
  };
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, timeoutMillis);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects are not followed: the Authorization header is ours, and
  // libcurl would pass it on to whatever host a redirect names.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_USERAGENT, "holt");
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  if (sendsBody) {
    static const char empty[] = "";
    const char* data = req.body != nullptr ? req.body->data() : empty;
    curl_off_t size = req.body != nullptr ? static_cast<curl_off_t>(req.body->size()) : 0;
    set(CURLOPT_POSTFIELDSIZE_LARGE, size);
    set(CURLOPT_POSTFIELDS, data);
  }
  if (!post && (req.method != "GET" || sendsBody)) {
    std::string method(req.method);
    set(CURLOPT_CUSTOMREQUEST, method.c_str());  // copied by libcurl
  }
  if (rc == CURLE_OK) rc = curl.easy_perform(h);
  // Detach our buffers before they go out of scope.
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string text = prefix + ": " + curl.easy_strerror(rc);
    std::string_view detail(errbuf);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
    if (!detail.empty() && detail != curl.easy_strerror(rc)) {
      text += " (";
      text.append(detail);
      text += ')';
    }
    return fail(std::move(text));
  }
  if (!t.headersEnded) {
    // libcurl reports a reply cut off inside its headers as a success with
    // an empty body; it is a broken reply.
    return fail(prefix + ": " + curl.easy_strerror(CURLE_RECV_ERROR) +
                " (the connection closed before the reply's headers were complete)");
  }
  long code = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  t.reply.status = code;
  t.reply.statusText = httpStatusText(code, t.reply.statusText);
  return std::move(t.reply);
}

void httpCloseConnections() {
  auto& s = session();
  std::lock_guard lock(s.mutex());
  s.renew();
}

}  // namespace holt
