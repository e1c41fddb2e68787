/*
 * Loads a libcurl file at run time and hands out a table of its functions. The first call of api()
 * opens the file, resolves each symbol and runs the global initialisation; later calls return the
 * stored table or the stored error. The system library is one shared object, created on first
 * request.
 */
#include "http/curl_library.hpp"

#include <dlfcn.h>

namespace http::curl_library {
namespace {

std::string loader_text() {
  // dlerror gives null when nothing is pending and clears the text it returns, so it is read once
  // and copied at once.
  const char* e = dlerror();
  return e != nullptr ? std::string(e) : std::string("unknown loader error");
}

// Resolves `name` into `out`; on failure returns the reason.
template <class Fn>
bool resolve(void* handle, const char* name, Fn& out, const std::string& file, std::string& why) {
  dlerror();  // a stale text from an earlier call must not be taken for this one's
  void* p = dlsym(handle, name);
  if (p == nullptr) {
    why = "the HTTP library " + file + " lacks " + name + ": " + loader_text();
    return false;
  }
  out = reinterpret_cast<Fn>(p);
  return true;
}

std::expected<Api, std::string> load(const std::string& file) {
  // RTLD_NOW makes an unresolved dependency fail here rather than in the middle of a request.
  // RTLD_LOCAL keeps the library's symbols from satisfying lookups by others.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected("could not load the HTTP library " + file + ": " + loader_text());
  }
  Api api;
  std::string why;
  // The chain stops at the first missing symbol, so `why` names that one.
  const bool all = resolve(handle, "curl_global_init", api.global_init, file, why) &&
                   resolve(handle, "curl_easy_init", api.easy_init, file, why) &&
                   resolve(handle, "curl_easy_setopt", api.easy_setopt, file, why) &&
                   resolve(handle, "curl_easy_perform", api.easy_perform, file, why) &&
                   resolve(handle, "curl_easy_getinfo", api.easy_getinfo, file, why) &&
                   resolve(handle, "curl_easy_cleanup", api.easy_cleanup, file, why) &&
                   resolve(handle, "curl_easy_strerror", api.easy_strerror, file, why) &&
                   resolve(handle, "curl_slist_append", api.slist_append, file, why) &&
                   resolve(handle, "curl_slist_free_all", api.slist_free_all, file, why) &&
                   resolve(handle, "curl_url", api.url, file, why) &&
                   resolve(handle, "curl_url_set", api.url_set, file, why) &&
                   resolve(handle, "curl_url_get", api.url_get, file, why) &&
                   resolve(handle, "curl_url_cleanup", api.url_cleanup, file, why) &&
                   resolve(handle, "curl_free", api.free, file, why);
  if (!all) {
    dlclose(handle);  // nothing of it was called
    return std::unexpected(std::move(why));
  }
  // Once per process and library: curl refcounts repeated calls, and every thread's first
  // request waits here until it is done.
  if (const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    // The symbol table is complete by now, so curl's own text for the code can be used.
    return std::unexpected("could not initialise the HTTP library " + file + ": " +
                           api.easy_strerror(rc));
  }
  return api;
}

}  // namespace

const std::expected<Api, std::string>& Library::api() const {
  // A returned error counts as done and is kept. If load throws instead, the flag stays unset and
  // the next call tries again. The members are mutable because this happens behind a const method.
  std::call_once(once_, [this] { api_ = load(file_); });
  return api_;
}

const std::shared_ptr<const Library>& Library::system() {
  static const std::shared_ptr<const Library> kSystem =
      std::make_shared<const Library>(kSystemFile);
  return kSystem;
}

}  // namespace http::curl_library
