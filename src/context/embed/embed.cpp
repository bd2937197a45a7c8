#include "embed.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "talvero/common/text.h"

namespace talvero::context::embed {

namespace fs = std::filesystem;

std::string csp_sha256(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The end of an opening tag that starts at `lt`, honouring quoted attribute values.
std::size_t tag_end(std::string_view html, std::size_t lt) {
  char quote = 0;
  for (std::size_t i = lt + 1; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Whether the attribute text of a tag names the attribute `name`.
bool has_attribute(std::string_view attrs, std::string_view name) {
  std::string lower = text::ascii_lower(attrs);
  std::size_t i = 0;
  char quote = 0;
  while (i < lower.size()) {
    char c = lower[i];
    if (quote) {
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++i;
      continue;
    }
    if (is_space(c) || c == '/') {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < lower.size() && !is_space(lower[i]) && lower[i] != '=' && lower[i] != '/') ++i;
    if (std::string_view(lower).substr(start, i - start) == name) return true;
    while (i < lower.size() && is_space(lower[i])) ++i;
    if (i < lower.size() && lower[i] == '=') {
      ++i;
      while (i < lower.size() && is_space(lower[i])) ++i;
      if (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) {
        quote = lower[i++];
      } else {
        while (i < lower.size() && !is_space(lower[i])) ++i;
      }
    }
  }
  return false;
}

}  // namespace

std::vector<InlineHash> inline_hashes(std::string_view html) {
  std::vector<InlineHash> out;
  std::string lower = text::ascii_lower(html);
  std::size_t pos = 0;
  while ((pos = lower.find('<', pos)) != std::string::npos) {
    if (lower.compare(pos, 4, "<!--") == 0) {
      std::size_t end = lower.find("-->", pos + 4);
      if (end == std::string::npos) break;
      pos = end + 3;
      continue;
    }
    std::string_view name;
    for (std::string_view candidate : {"script", "style"}) {
      std::size_t after = pos + 1 + candidate.size();
      if (lower.compare(pos + 1, candidate.size(), candidate) == 0 && after < lower.size() &&
          (is_space(lower[after]) || lower[after] == '>' || lower[after] == '/')) {
        name = candidate;
      }
    }
    if (name.empty()) {
      ++pos;
      continue;
    }
    std::size_t open_end = tag_end(html, pos);
    if (open_end == std::string::npos) break;
    std::string_view attrs = html.substr(pos + 1 + name.size(), open_end - pos - 1 - name.size());
    std::string closing = "</" + std::string(name);
    std::size_t close = lower.find(closing, open_end + 1);
    if (close == std::string::npos) break;
    bool script = name == "script";
    if (!(script && has_attribute(attrs, "src"))) {
      out.push_back({script, csp_sha256(html.substr(open_end + 1, close - open_end - 1))});
    }
    pos = close + closing.size();
  }
  return out;
}

Result<std::string, std::string> brotli_compress(std::string_view data) {
  std::size_t capacity = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(data.size()), 64);
  std::string out(capacity, '\0');
  std::size_t size = capacity;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return err(std::string("brotli compression failed"));
  }
  out.resize(size);
  return out;
}

std::vector<std::string> missing_pages(const Bundle& bundle,
                                       const std::vector<std::string>& pages) {
  std::vector<std::string> missing;
  for (const std::string& page : pages) {
    const std::string path = "/" + page;
    auto found = std::lower_bound(bundle.entries.begin(), bundle.entries.end(), path,
                                  [](const Entry& e, const std::string& p) { return e.path < p; });
    if (found == bundle.entries.end() || found->path != path) missing.push_back(page);
  }
  return missing;
}

Result<Bundle, std::string> bundle_folder(const fs::path& folder) {
  Bundle bundle;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return bundle;
  bundle.inputs.push_back(folder);
  std::map<std::string, fs::path> files;  // URL path -> file, sorted
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory()) {
      bundle.inputs.push_back(it->path());
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string rel = it->path().lexically_relative(folder).generic_string();
    files["/" + rel] = it->path();
  }
  if (ec) return err("read " + folder.string() + ": " + ec.message());

  std::map<std::string, std::size_t> stream_by_digest;
  for (const auto& [url, file] : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in.good() && !in.eof()) return err("read " + file.string());
    std::string content = ss.str();
    bundle.inputs.push_back(file);
    std::string digest = csp_sha256(content);
    auto [slot, fresh] = stream_by_digest.emplace(digest, bundle.streams.size());
    if (fresh) {
      auto compressed = brotli_compress(content);
      if (!compressed) return err(compressed.error() + ": " + file.string());
      bundle.streams.push_back({std::move(*compressed), content.size()});
    }
    bundle.entries.push_back({url, slot->second});
    if (url.size() > 5 && url.compare(url.size() - 5, 5, ".html") == 0) {
      for (auto& h : inline_hashes(content)) {
        if (std::find(bundle.hashes.begin(), bundle.hashes.end(), h) == bundle.hashes.end()) {
          bundle.hashes.push_back(std::move(h));
        }
      }
    }
  }
  return bundle;
}

namespace {

// A C++ string literal of arbitrary bytes: printable ASCII as is, the rest as octal escapes.
void append_literal(std::string& out, std::string_view bytes) {
  out += '"';
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column > 100) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      column += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      column += 4;
    }
  }
  out += '"';
}

std::string depfile_escape(const fs::path& p) {
  std::string out;
  for (char c : p.string()) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

}  // namespace

std::string table_source(const Bundle& bundle, std::string_view symbol) {
  std::string out =
      "// Generated by talvero_embed_assets from the front-end build. Do not edit.\n"
      "#include \"talvero/context/embedded_assets.h\"\n\n"
      "namespace talvero::context {\nnamespace {\n\n";
  for (std::size_t i = 0; i < bundle.streams.size(); ++i) {
    out += "constexpr char kStream" + std::to_string(i) + "[] =\n    ";
    append_literal(out, bundle.streams[i].compressed);
    out += ";\n";
  }
  out += "\n";
  if (!bundle.streams.empty()) {
    out += "constexpr EmbeddedStream kStreams[] = {\n";
    for (std::size_t i = 0; i < bundle.streams.size(); ++i) {
      std::string n = "kStream" + std::to_string(i);
      out += "    {" + n + ", sizeof " + n + " - 1, " + std::to_string(bundle.streams[i].raw_size) +
             "},\n";
    }
    out += "};\n";
    out += "constexpr EmbeddedFile kFiles[] = {\n";
    for (const auto& e : bundle.entries) {
      out += "    {";
      append_literal(out, e.path);
      out += ", " + std::to_string(e.stream) + "},\n";
    }
    out += "};\n";
  }
  if (!bundle.hashes.empty()) {
    out += "constexpr EmbeddedHash kHashes[] = {\n";
    for (const auto& h : bundle.hashes) {
      out += std::string("    {") + (h.script ? "true" : "false") + ", ";
      append_literal(out, h.value);
      out += "},\n";
    }
    out += "};\n";
  }
  out += "\n}  // namespace\n\nEmbeddedTable " + std::string(symbol) + "() {\n  return {";
  out += bundle.streams.empty() ? "{}, {}, " : "kStreams, kFiles, ";
  out += bundle.hashes.empty() ? "{}" : "kHashes";
  out += "};\n}\n\n}  // namespace talvero::context\n";
  return out;
}

std::string depfile_text(const fs::path& output, const Bundle& bundle, const fs::path& folder) {
  std::string out = depfile_escape(output) + ":";
  std::vector<fs::path> deps = bundle.inputs;
  if (deps.empty()) {
    std::error_code ec;
    fs::path existing = fs::absolute(folder, ec);
    while (!existing.empty() && !fs::exists(existing, ec) && existing != existing.parent_path()) {
      existing = existing.parent_path();
    }
    deps.push_back(existing);
  }
  for (const auto& d : deps) out += " \\\n  " + depfile_escape(d);
  out += "\n";
  return out;
}

}  // namespace talvero::context::embed
