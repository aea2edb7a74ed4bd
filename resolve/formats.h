#pragma once
// Format resolution: from a pasted link to every downloadable mp4 quality.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/reply.h"
#include "resolve/service.h"

namespace reelkite {

struct page {
  std::int64_t Cid = 0;
  std::int64_t Page = 0;
  std::string Part;
  std::int64_t Duration = 0;
};

struct owner {
  std::string Name;
};

/// The view API's data.
struct viewData {
  std::string Bvid;
  std::string Title;
  std::string Pic;
  owner Owner;
  std::vector<page> Pages;
};

struct durlEntry {
  std::string URL;
  std::int64_t Size = 0;
};

/// The play-URL API's data.
struct playData {
  std::int64_t Quality = 0;
  std::vector<std::int64_t> AcceptQ;
  std::vector<std::string> AcceptDesc;
  std::vector<durlEntry> Durl;
};

struct part {
  std::string URL;
  std::int64_t Size = 0;
};

struct format {
  std::int64_t Quality = 0;
  std::string Label;
  std::vector<part> Parts;
};

/// One video page and its formats, highest quality first.
struct result {
  std::string Title;
  std::string Owner;
  std::string Cover;
  std::int64_t Duration = 0;
  std::vector<format> Formats;
};

/// Fill a record from JSON: unknown keys ignored, absent keys and nulls left
/// alone, a value of the wrong type throws.
void decodeInto(const nlohmann::json& data, viewData& out);
void decodeInto(const nlohmann::json& data, playData& out);

/// biliGet into a record.
template <class Record>
void biliGet(const apiClient& client, std::string_view path, const queryMap& query, Record& out) {
  biliGet(client, path, query, [&out](const nlohmann::json& data) { decodeInto(data, out); });
}

nlohmann::ordered_json toJson(const result& r);

/// The address with its first "http://" turned into "https://".
std::string preferHttps(std::string address);

/// One play-URL answer per offered position; empty where the request failed.
using playAnswers = std::vector<std::optional<playData>>;

/// The qualities a first play-URL answer offers: its list, else its own quality.
std::vector<std::int64_t> offeredQualities(const playData& first);

/// The answers for every offered position: the first answer wherever its
/// quality stands, each other quality fetched on a worker of its own, all
/// side by side (on the caller's thread when no worker can be had).
playAnswers fetchOffered(const playData& first, const std::function<playData(std::int64_t)>& fetch);

/// The formats the answers make, highest quality first: one per quality,
/// from the earliest answer of it that has parts, labelled from the first
/// answer's names.
std::vector<format> mergeFormats(const playData& first, const playAnswers& answers);

/// Throws userError for what the user can mend, std::exception otherwise.
result resolve(const apiClient& client, std::string_view pasted);

void handleParse(const apiClient& client, reply& w, const request& req);

}  // namespace reelkite
