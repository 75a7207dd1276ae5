// Build-time generator of the built-in configuration. Reads host.conf.json, puts the backend
// root URL (from the build setting, or the file's default) into the content security policy
// and the updater endpoints, checks what a wrong edit could break, and writes a C++ source
// that defines `orvel::built_in_config()` (config/built_in_config.h).
//
// Usage: gen_config --conf host.conf.json --out FILE.cc [--api-url URL] [--version V]
//                   [--updater-root URL] [--pubkey-file FILE]
//
// A test build gives the last three: a newer program to update to, an update server of its
// own on loopback (https) and the public half of a key pair made for the tests.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/semver.h"
#include "base/url.h"

using nlohmann::json;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "gen_config: %s\n", message.c_str());
  std::exit(1);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The backend root URL must be a bare origin: it is used as the policy's backend source and
// as the prefix of every backend path.
void check_origin(const std::string& url) {
  std::optional<orvel::UrlParts> p = orvel::split_url(url);
  if (!p || (p->scheme != "https" && p->scheme != "http")) {
    die("backend root URL \"" + url + "\" is not an http(s) URL");
  }
  std::optional<std::string> origin = orvel::origin_of(url);
  if (!origin || *origin != url) {
    die("backend root URL \"" + url + "\" must be an origin (scheme://host[:port], lower case, " +
        "no path and no trailing slash)");
  }
}

std::string base64_decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    std::size_t v = chars.find(c);
    if (v == std::string::npos) die("public key is not base64");
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  return out;
}

std::string base64_encode(const std::string& in) {
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(chars[(v >> k) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? chars[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The updater's key: base64 of a minisign public-key file, whose second line is base64 of
// "Ed", the 8-byte key id and the 32-byte Ed25519 key.
void check_pubkey(const std::string& pubkey) {
  std::string file = base64_decode(pubkey);
  std::istringstream lines(file);
  std::string comment, key;
  std::getline(lines, comment);
  std::getline(lines, key);
  if (comment.rfind("untrusted comment:", 0) != 0) die("public key has no comment line");
  std::string raw = base64_decode(key);
  if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) {
    die("public key is not a minisign Ed25519 key");
  }
}

std::string literal(const std::string& s) {
  // Raw string literal; the delimiter cannot occur in configuration text.
  if (s.find(")orvel\"") != std::string::npos) die("configuration text contains )orvel\"");
  return "R\"orvel(" + s + ")orvel\"";
}

std::string string_list(const std::string& name, const json& list) {
  std::string out = "constexpr std::string_view " + name + "[] = {";
  for (const json& v : list) out += literal(v.get<std::string>()) + ", ";
  if (list.empty()) out += "\"\"";
  return out + "};\n";
}

std::string span_of(const std::string& name, const json& list) {
  return list.empty() ? "{}" : "std::span<const std::string_view>(" + name + ")";
}

}  // namespace

int main(int argc, char** argv) {
  std::string conf_path, out_path, api_url, version_override, updater_root, pubkey_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--conf") {
      conf_path = argv[i + 1];
    } else if (a == "--out") {
      out_path = argv[i + 1];
    } else if (a == "--api-url") {
      api_url = argv[i + 1];
    } else if (a == "--version") {
      version_override = argv[i + 1];
    } else if (a == "--updater-root") {
      updater_root = argv[i + 1];
    } else if (a == "--pubkey-file") {
      pubkey_file = argv[i + 1];
    } else {
      die("unknown argument " + a);
    }
  }
  if (conf_path.empty() || out_path.empty()) {
    die("usage: gen_config --conf host.conf.json --out FILE.cc [--api-url URL]");
  }
  std::ifstream in(conf_path);
  if (!in) die("cannot read " + conf_path);
  json conf;
  try {
    conf = json::parse(in);
    if (api_url.empty()) api_url = conf.at("backend").at("rootUrl").get<std::string>();
    check_origin(api_url);

    const std::string version =
        version_override.empty() ? conf.at("version").get<std::string>() : version_override;
    if (!orvel::parse_semver(version).ok()) die("version \"" + version + "\" is not semantic");

    std::string csp;
    for (const json& directive : conf.at("security").at("csp")) {
      if (!directive.is_array() || directive.size() < 2) die("policy directive without sources");
      if (!csp.empty()) csp += "; ";
      for (std::size_t k = 0; k < directive.size(); ++k) {
        if (k > 0) csp += " ";
        csp += replace_all(directive[k].get<std::string>(), "${backendOrigin}", api_url);
      }
    }

    json plugins = conf.at("plugins");
    json& updater = plugins.at("updater");
    for (json& e : updater.at("endpoints")) {
      e = replace_all(e.get<std::string>(), "${backendRootUrl}",
                      updater_root.empty() ? api_url : updater_root);
    }
    if (!pubkey_file.empty()) {
      std::ifstream key(pubkey_file, std::ios::binary);
      if (!key) die("cannot read " + pubkey_file);
      updater["pubkey"] = base64_encode(std::string(std::istreambuf_iterator<char>(key), {}));
    }
    check_pubkey(updater.at("pubkey").get<std::string>());

    const json& build = conf.at("build");
    const json& bundle = conf.at("bundle");
    std::ostringstream o;
    o << "// Generated by host/tools/gen_config from host.conf.json. Do not edit.\n"
      << "#include \"config/built_in_config.h\"\n\nnamespace orvel {\nnamespace {\n\n"
      << string_list("kAuthors", conf.at("authors"))
      << string_list("kExternalBins", bundle.at("externalBin"))
      << string_list("kResources", bundle.at("resources")) << "\n}  // namespace\n\n"
      << "const BuiltInConfig& built_in_config() {\n"
      << "  static const BuiltInConfig config{\n"
      << "      " << literal(conf.at("productName").get<std::string>()) << ",\n"
      << "      " << literal(version) << ",\n"
      << "      " << literal(conf.at("identifier").get<std::string>()) << ",\n"
      << "      " << literal(conf.at("packageName").get<std::string>()) << ",\n"
      << "      " << span_of("kAuthors", conf.at("authors")) << ",\n"
      << "      " << literal(conf.at("description").get<std::string>()) << ",\n"
      << "      " << literal(build.at("frontendDist").get<std::string>()) << ",\n"
      << "      " << (build.at("withGlobalHostApi").get<bool>() ? "true" : "false") << ",\n"
      << "      " << literal(api_url) << ",\n"
      << "      " << literal(csp) << ",\n"
      << "      " << literal(bundle.at("targets").get<std::string>()) << ",\n"
      << "      " << span_of("kExternalBins", bundle.at("externalBin")) << ",\n"
      << "      " << span_of("kResources", bundle.at("resources")) << ",\n"
      << "      " << literal(plugins.dump()) << ",\n"
      << "  };\n  return config;\n}\n\n}  // namespace orvel\n";
    std::ofstream out(out_path, std::ios::binary);
    out << o.str();
    if (!out) die("cannot write " + out_path);
  } catch (const json::exception& e) {
    die(conf_path + ": " + e.what());
  }
  return 0;
}
