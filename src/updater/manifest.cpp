/*
 * Turns the fetched body into a Manifest in one pass: the document must parse as a JSON object,
 * the three text members are copied out, the version text is parsed, and last the entry of one
 * platform is picked. The first problem ends the reading with a Failure, so a caller gets either a
 * manifest with those texts filled or a failure text. The platform key is the caller's;
 * this_platform builds one in the same "linux-" form.
 */
#include "updater/manifest.hpp"

#include <sys/utsname.h>

namespace qv::updater {
namespace {

const char* type_name(const Json& value) {
  return value.type_name();
}

// The text member `key` of `object`, or the failure that names what is wrong.
Outcome<std::string> text_member(const Json& object, const char* key, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end())
    return Failure{"Update manifest: " + where + "has no \"" + key + "\""};
  if (!it->is_string())
    return Failure{"Update manifest: " + where + "\"" + key + "\" is a " + type_name(*it) +
                   ", not a text"};
  return it->get<std::string>();
}

}  // namespace

Outcome<Manifest> parse_manifest(std::string_view body, std::string_view platform) {
  Manifest manifest;
  // The `false` turns exceptions off: broken text gives a discarded value, which is tested before
  // any member is looked up.
  manifest.raw = Json::parse(body, nullptr, false);
  if (manifest.raw.is_discarded())
    return Failure{"Update manifest is not valid JSON"};
  if (!manifest.raw.is_object())
    return Failure{"Update manifest is not a JSON object"};

  std::string* fields[] = {&manifest.version_text, &manifest.notes, &manifest.pub_date};
  const char* keys[] = {"version", "notes", "pub_date"};
  for (std::size_t i = 0; i < 3; ++i) {
    Outcome<std::string> text = text_member(manifest.raw, keys[i], "");
    if (const Failure* failure = failure_of(text))
      return *failure;
    *fields[i] = std::get<std::string>(std::move(text));
  }
  const std::optional<Version> version = parse_version(manifest.version_text);
  if (!version)
    return Failure{"Update manifest: version \"" + manifest.version_text +
                   "\" is not three numbers"};
  manifest.version = *version;

  const auto platforms = manifest.raw.find("platforms");
  if (platforms == manifest.raw.end())
    return Failure{"Update manifest: has no \"platforms\""};
  if (!platforms->is_object())
    return Failure{"Update manifest: \"platforms\" is a " + std::string(type_name(*platforms)) +
                   ", not an object"};
  const auto entry = platforms->find(platform);
  if (entry == platforms->end())
    return manifest;
  // Ends in a space because text_member puts it straight before its own words, as in: the entry
  // "linux-x86_64" has no "url".
  const std::string where = "the entry \"" + std::string(platform) + "\" ";
  if (!entry->is_object())
    return Failure{"Update manifest: " + where + "is not an object"};
  // Filled apart and moved in only after both texts were found, so `entry` never holds a url
  // without a signature member.
  ManifestEntry found;
  for (auto [key, field] :
       {std::pair{"url", &found.url}, std::pair{"signature", &found.signature}}) {
    Outcome<std::string> text = text_member(*entry, key, where);
    if (const Failure* failure = failure_of(text))
      return *failure;
    *field = std::get<std::string>(std::move(text));
  }
  manifest.entry = std::move(found);
  return manifest;
}

std::string this_platform() {
  utsname name{};
  if (::uname(&name) != 0)
    return "linux-unknown";
  return std::string("linux-") + name.machine;
}

}  // namespace qv::updater
