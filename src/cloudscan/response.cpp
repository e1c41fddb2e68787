#include "cloudscan/response.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace cloudscan::response {
namespace {

using json = nlohmann::json;

std::string type_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

struct Bad {
  std::string text;
};

[[noreturn]] void fail(const json& v, std::string_view expected, std::string_view where) {
  throw Bad{fmt::format("invalid type: {}, expected {} at {}", type_of(v), expected, where)};
}

const json& array_at(const json& obj, const char* key, std::string_view where) {
  const json& v = obj.at(key);
  if (!v.is_array()) fail(v, "a sequence", fmt::format("{}.{}", where, key));
  return v;
}

void read_positions(const json& obj, const char* key, std::vector<std::uint64_t>& out) {
  if (!obj.contains(key)) return;
  const json& arr = array_at(obj, key, "result");
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (!arr[i].is_number_unsigned()) fail(arr[i], "u64", fmt::format("result.{}[{}]", key, i));
    out.push_back(arr[i].get<std::uint64_t>());
  }
}

void read_strings(const json& obj, const char* key, std::vector<std::string>* out) {
  if (!obj.contains(key)) return;
  const json& arr = array_at(obj, key, "result");
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (!arr[i].is_string()) fail(arr[i], "a string", fmt::format("result.{}[{}]", key, i));
    if (out != nullptr) out->push_back(arr[i].get<std::string>());
  }
}

CloudApiResponse read_result(const json& obj) {
  if (!obj.is_object()) fail(obj, "struct CloudApiResponse", "result");
  CloudApiResponse r;
  read_positions(obj, "white", r.white);
  read_positions(obj, "white_extended", r.white_extended);
  read_positions(obj, "black", r.black);
  read_strings(obj, "verdicts_black", &r.verdicts_black);
  read_positions(obj, "injection", r.injection);
  read_strings(obj, "verdicts_injection", &r.verdicts_injection);
  read_positions(obj, "vulnerable", r.vulnerable);
  if (obj.contains("vulnerable_paths")) {
    const json& arr = array_at(obj, "vulnerable_paths", "result");
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (!arr[i].is_array()) {
        fail(arr[i], "a sequence", fmt::format("result.vulnerable_paths[{}]", i));
      }
      for (std::size_t j = 0; j < arr[i].size(); ++j) {
        if (!arr[i][j].is_string()) {
          fail(arr[i][j], "a string", fmt::format("result.vulnerable_paths[{}][{}]", i, j));
        }
      }
    }
  }
  if (obj.contains("vulnerable_vulnerability_ids")) {
    const json& arr = array_at(obj, "vulnerable_vulnerability_ids", "result");
    for (std::size_t i = 0; i < arr.size(); ++i) {
      const std::string where = fmt::format("result.vulnerable_vulnerability_ids[{}]", i);
      if (!arr[i].is_array()) fail(arr[i], "a sequence", where);
      std::vector<VulnId> ids;
      for (std::size_t j = 0; j < arr[i].size(); ++j) {
        const json& id = arr[i][j];
        if (id.is_number_integer() && !id.is_number_unsigned()) {
          ids.push_back({id.get<std::int64_t>()});
        } else if (id.is_number_unsigned() &&
                   id.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
          ids.push_back({static_cast<std::int64_t>(id.get<std::uint64_t>())});
        } else if (id.is_string()) {
          ids.push_back({id.get<std::string>()});
        } else {
          fail(id, "an integer or string vulnerability ID", fmt::format("{}[{}]", where, j));
        }
      }
      r.vulnerable_vulnerability_ids.push_back(std::move(ids));
    }
  }
  return r;
}

}  // namespace

std::string VulnId::to_string() const {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  return std::get<std::string>(value);
}

utils::Result<CloudApiResponseWrapper> parse_wrapper(std::string_view body) {
  try {
    const json doc = json::parse(body);
    if (!doc.is_object()) fail(doc, "struct CloudApiResponseWrapper", "the top level");
    CloudApiResponseWrapper w;
    if (doc.contains("status")) {
      const json& s = doc.at("status");
      if (!s.is_string()) fail(s, "a string", "status");
      w.status = s.get<std::string>();
    }
    if (doc.contains("result")) w.result = read_result(doc.at("result"));
    if (doc.contains("error")) {
      const json& e = doc.at("error");
      if (e.is_string()) {
        w.error = e.get<std::string>();
      } else if (!e.is_null()) {
        fail(e, "a string or null", "error");
      }
    }
    return w;
  } catch (const Bad& b) {
    return std::unexpected(utils::Error(b.text));
  } catch (const json::exception& e) {
    return std::unexpected(utils::Error(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(utils::Error(e.what()));
  }
}

void CloudScanResult::merge(CloudScanResult&& other) {
  whitelisted.merge(other.whitelisted);
  for (auto& [k, v] : other.malicious) malicious[k] = std::move(v);
  for (auto& [k, v] : other.injected) injected[k] = std::move(v);
  for (auto& [k, v] : other.vulnerable) vulnerable[k] = std::move(v);
  for (auto& [k, v] : other.sha256) sha256[k] = std::move(v);
}

CloudScanResult to_result(const CloudApiResponse& answer, const std::vector<std::string>& paths,
                          const std::vector<std::string>& hashes) {
  CloudScanResult r;
  const std::size_t n = paths.size();
  for (const auto* list : {&answer.white, &answer.white_extended}) {
    for (const std::uint64_t p : *list) {
      if (p < n) r.whitelisted.insert(paths[p]);
    }
  }
  auto named = [&](const std::vector<std::uint64_t>& positions,
                   const std::vector<std::string>& names, const char* fallback,
                   std::map<std::string, std::string>& into) {
    for (std::size_t k = 0; k < positions.size(); ++k) {
      const std::uint64_t p = positions[k];
      if (p >= n) continue;
      into[paths[p]] = k < names.size() ? names[k] : fallback;
      r.sha256[paths[p]] = p < hashes.size() ? hashes[p] : std::string();
    }
  };
  named(answer.black, answer.verdicts_black, "SMW-CLOUD-HASH", r.malicious);
  named(answer.injection, answer.verdicts_injection, "SMW-INJ-CLOUD", r.injected);
  for (std::size_t k = 0; k < answer.vulnerable.size(); ++k) {
    const std::uint64_t p = answer.vulnerable[k];
    if (p >= n || k >= answer.vulnerable_vulnerability_ids.size()) continue;
    std::vector<std::string> ids;
    for (const auto& id : answer.vulnerable_vulnerability_ids[k]) ids.push_back(id.to_string());
    if (!ids.empty()) r.vulnerable[paths[p]] = std::move(ids);
  }
  return r;
}

}  // namespace cloudscan::response
