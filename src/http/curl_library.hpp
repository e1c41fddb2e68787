// libcurl, loaded when the first request (or address check) needs it rather than by the
// dynamic loader before main(): most runs never speak HTTP, and libcurl with the chain of TLS,
// Kerberos, LDAP, SSH and IDN libraries behind it costs every run milliseconds of start-up.
// The curl headers stay the compile-time interface (types, constants); the functions come
// from dlopen/dlsym.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace http::curl_library {

// The file the system's libcurl is found under (its soname).
inline constexpr const char* kSystemFile = "libcurl.so.4";

// The libcurl functions the client calls.
struct Api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// One libcurl file, loaded and globally initialised on first use. Thread-safe. A loaded
// library is never unloaded: its global state (OpenSSL's among it) lives as long as the
// process. A failure is kept too, so a missing library costs one dlopen, not one per request.
class Library {
 public:
  explicit Library(std::string file) : file_(std::move(file)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The functions, or why they cannot be had: the text names the file and carries the
  // loader's own words (dlerror) or curl's initialisation error.
  [[nodiscard]] const std::expected<Api, std::string>& api() const;
  const std::string& file() const noexcept { return file_; }

  // The process's libcurl (kSystemFile), shared by every client.
  static const std::shared_ptr<const Library>& system();

 private:
  std::string file_;
  mutable std::once_flag once_;
  mutable std::expected<Api, std::string> api_{std::unexpect, "not loaded"};
};

}  // namespace http::curl_library
