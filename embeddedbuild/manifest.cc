/*
 * Encodes a manifest record as indented JSON text, either whole or as an ordered list of pieces,
 * and writes the pieces to a file. The fixed members go straight through one Writer, and
 * parameters are converted from YAML values recursively, with mapping keys sorted and only text
 * keys allowed. Under "content" the children of each locale root are forked one job each, every
 * job rendering into a Writer of its own at the matching depth, and their texts are spliced back
 * in order. A non-text key or a refused number fails the whole encoding.
 */
#include "embeddedbuild/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "embeddedbuild/fs.h"
#include "platform/fork_join.h"
#include "platform/fsutil.h"
#include "platform/json_writer.h"

namespace embeddedbuild {
namespace {

using platform::YamlValue;
using platform::json::Writer;

// The text of a scalar as an error message shows it.
std::string describeKey(const YamlValue& key) {
  // A scalar key is spelled as its value, e.g. the integer key 1 gives "1"; any other kind is
  // shown by its kind name.
  switch (key.kind()) {
    case YamlValue::Kind::kNull: return "null";
    case YamlValue::Kind::kBool: return key.as_bool() ? "true" : "false";
    case YamlValue::Kind::kInt: return std::to_string(key.as_int());
    case YamlValue::Kind::kFloat: return platform::json::FormatNumber(key.as_float());
    default: return platform::YamlKindName(key.kind());
  }
}

platform::Error writeValue(Writer& w, const YamlValue& v);

platform::Error writeMapping(Writer& w, const YamlValue::Mapping& m) {
  // Pointers into the mapping are sorted instead of copies of the entries, and every key is
  // checked before anything is written, so a bad key fails before the object is opened.
  std::vector<const std::pair<YamlValue, YamlValue>*> entries;
  entries.reserve(m.size());
  for (const auto& kv : m) {
    if (!kv.first.is_string()) {
      return platform::Error::New(fmt::format(
          "json: unsupported value: mapping key {} is not a text", describeKey(kv.first)));
    }
    entries.push_back(&kv);
  }
  // Keys are compared as text, so the object comes out in byte order, e.g. "Z" before "a" before
  // "z", whatever order the mapping held them in.
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return a->first.as_string() < b->first.as_string();
  });
  w.BeginObject();
  for (const auto* kv : entries) {
    w.Key(kv->first.as_string());
    if (platform::Error err = writeValue(w, kv->second)) return err;
  }
  w.EndObject();
  return {};
}

platform::Error writeValue(Writer& w, const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::kNull: w.Null(); return {};
    case YamlValue::Kind::kBool: w.Bool(v.as_bool()); return {};
    case YamlValue::Kind::kInt: w.Int(v.as_int()); return {};
    // Double is the only scalar write that returns an error; the tests expect NaN and the
    // infinities to fail here.
    case YamlValue::Kind::kFloat: return w.Double(v.as_float());
    case YamlValue::Kind::kString: w.String(v.as_string()); return {};
    case YamlValue::Kind::kSequence:
      w.BeginArray();
      for (const YamlValue& item : v.as_sequence()) {
        if (platform::Error err = writeValue(w, item)) return err;
      }
      w.EndArray();
      return {};
    case YamlValue::Kind::kMapping: return writeMapping(w, v.as_mapping());
  }
  return {};
}

platform::Error writeParams(Writer& w, const contentspec::ContentSpecParams& params) {
  // Empty params that were never written give null, while written but empty params give {}, so the
  // manifest keeps the two cases apart.
  if (params.empty() && !params.written) {
    w.Null();
    return {};
  }
  // std::map keeps its keys in byte order already.
  w.BeginObject();
  for (const auto& [key, value] : params) {
    w.Key(key);
    if (platform::Error err = writeValue(w, value)) return err;
  }
  w.EndObject();
  return {};
}

// With `pool`, the node's children are written at once into `pieces`, after
// the text so far.
void writeNode(Writer& w, const manifestNavigation& n, platform::ForkJoin* pool = nullptr,
               int depth = 0, std::vector<std::string>* pieces = nullptr) {
  w.BeginObject();
  w.Key("id");
  w.String(n.id);
  w.Key("path");
  w.String(n.path);
  w.Key("resource");
  w.String(n.resource);
  w.Key("title");
  w.String(n.title);
  w.Key("navigation");
  if (!n.navigation) {
    w.Null();
  } else {
    w.BeginArray();
    // Without a pool, which is the case at every level below the forked one, the subtree is
    // written in place by the same writer.
    if (pool == nullptr) {
      for (const manifestNavigation& child : *n.navigation) writeNode(w, child);
    } else {
      // A large site's tree is most of the manifest: its top folders are
      // written at once, each by a writer of its own at their depth.
      const std::vector<manifestNavigation>& children = *n.navigation;
      std::vector<std::string> texts(children.size());
      std::vector<std::shared_ptr<platform::ForkJoin::Job>> jobs;
      for (std::size_t i = 0; i < children.size(); ++i) {
        // The job refers to children, texts and depth by reference, so JoinAll below must finish
        // before this frame ends; each job writes only its own slot of texts.
        jobs.push_back(pool->Fork([&, i] {
          Writer cw(2, depth + 1);
          writeNode(cw, children[i]);
          texts[i] = cw.Take();
        }));
      }
      pool->JoinAll(jobs);
      // Texts are spliced in child order, not in the order the jobs finished, so the output does
      // not depend on scheduling.
      for (std::string& text : texts) w.RawPiece(std::move(text), *pieces);
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

platform::Result<std::vector<std::string>> encodeManifestPieces(const manifest& m) {
  std::vector<std::string> pieces;
  Writer w(2);
  w.BeginObject();
  w.Key("contentGuideId");
  w.String(m.contentGuideId);
  w.Key("defaultLocaleCode");
  w.String(m.defaultLocaleCode);
  w.Key("version");
  w.Int(m.version);
  w.Key("localeCodes");
  w.BeginObject();
  for (const auto& [code, info] : m.localeCodes) {
    w.Key(code);
    w.BeginObject();
    w.Key("languageName");
    w.String(info.languageName);
    w.Key("weight");
    w.Int(info.weight);
    w.EndObject();
  }
  w.EndObject();
  w.Key("content");
  w.BeginObject();
  // The joining thread writes the folders nobody took.
  platform::ForkJoin pool(platform::ForkJoin::CoreWorkers() - 1);
  for (const auto& [code, root] : m.content) {
    w.Key(code);
    writeNode(w, root, &pool, 3, &pieces);  // in the manifest and in "content"
  }
  w.EndObject();
  w.Key("params");
  // Params are the only member that can fail; a failure drops everything built so far, the forked
  // navigation text included.
  if (platform::Error err = writeParams(w, m.params)) {
    return platform::Fail(platform::Error::Wrap("error encoding manifest.json", err));
  }
  w.Key("additionalLinks");
  w.BeginArray();
  for (const manifestAdditionalLink& l : m.additionalLinks) {
    w.BeginObject();
    w.Key("title");
    w.String(l.title);
    w.Key("link");
    w.String(l.link);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // Whatever the writer still holds after the last splice becomes the last piece.
  pieces.push_back(w.Take());
  return pieces;
}

platform::Result<std::string> encodeManifest(const manifest& m) {
  auto pieces = encodeManifestPieces(m);
  if (!pieces) return platform::Fail(pieces.error());
  std::string text;
  // Joining the pieces in order gives the whole manifest as one text.
  for (const std::string& piece : *pieces) text += piece;
  return text;
}

platform::Error writeManifestFile(const std::string& path,
                                  const std::vector<std::string>& pieces) {
  return platform::ReplaceFile(path, pieces, 0644);
}

}  // namespace embeddedbuild
