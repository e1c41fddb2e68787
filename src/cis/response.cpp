#include "cis/response.hpp"

#include <nlohmann/json.hpp>
#include <set>

namespace cis::response {
namespace {

using json = nlohmann::json;

// Refuses a key that repeats within one object; the reader that builds the value afterwards
// would silently keep only one of them.
class DuplicateKeyCheck : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::string error_;
};

bool flag(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_array()) return !v.empty();
  return false;
}

utils::Result<std::vector<std::string>> names(const json& obj, const char* key) {
  std::vector<std::string> out;
  const auto it = obj.find(key);
  if (it == obj.end()) return out;
  if (!it->is_array())
    return std::unexpected(utils::Error(std::string("invalid type for `") + key + "`"));
  for (const auto& n : *it) {
    if (!n.is_string())
      return std::unexpected(utils::Error(std::string("invalid type in `") + key + "`"));
    out.push_back(n.get<std::string>());
  }
  return out;
}

const std::string* first_nonempty(const std::vector<std::string>& v) {
  for (const auto& s : v) {
    if (!s.empty()) return &s;
  }
  return nullptr;
}

}  // namespace

utils::Result<CisApiResponse> CisApiResponse::parse(std::string_view body) {
  try {
    DuplicateKeyCheck check;
    if (!json::sax_parse(body, &check)) {
      return std::unexpected(
          utils::Error(check.error().empty() ? std::string("invalid JSON") : check.error()));
    }
    const json doc = json::parse(body);
    if (!doc.is_object()) return std::unexpected(utils::Error("expected an object"));
    CisApiResponse r;
    if (const auto it = doc.find("status"); it != doc.end()) {
      if (!it->is_string()) return std::unexpected(utils::Error("invalid type for `status`"));
      r.status = it->get<std::string>();
    }
    if (const auto it = doc.find("result"); it != doc.end()) {
      if (!it->is_object()) return std::unexpected(utils::Error("invalid type for `result`"));
      const json& res = *it;
      auto get = [&](const char* k) {
        const auto f = res.find(k);
        return f != res.end() && flag(*f);
      };
      r.result.white = get("white");
      r.result.black = get("black");
      r.result.injection = get("injection");
      auto vb = names(res, "verdicts_black");
      if (!vb) return std::unexpected(std::move(vb.error()));
      auto vi = names(res, "verdicts_injection");
      if (!vi) return std::unexpected(std::move(vi.error()));
      r.result.verdicts_black = std::move(*vb);
      r.result.verdicts_injection = std::move(*vi);
    }
    return r;
  } catch (const std::exception& e) {
    return std::unexpected(utils::Error(e.what()));
  }
}

std::vector<CisVerdict> CisApiResponse::into_verdicts(const std::string& path) && {
  std::vector<CisVerdict> out;
  if (status != "ok") return out;
  if (result.black) {
    if (const auto* n = first_nonempty(result.verdicts_black)) {
      out.push_back({path, *n, CisVerdictKind::Black});
    }
  }
  if (result.injection) {
    if (const auto* n = first_nonempty(result.verdicts_injection)) {
      out.push_back({path, *n, CisVerdictKind::Injection});
    }
  }
  return out;
}

}  // namespace cis::response
