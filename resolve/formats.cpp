/*
 * Turns a pasted link into the list of mp4 files that can be had for one video page. handleParse
 * takes the link from the query, resolve fetches the view record, picks the page and asks for its
 * play data, and the decodeInto overloads fill the records from JSON by way of the small typed
 * readers. The first play answer tells which qualities are offered; fetchOffered asks for the
 * others in parallel, and mergeFormats joins the answers into one sorted list. An error while
 * reading the view or the first answer ends the whole resolve, whereas one in a parallel request
 * costs only that quality.
 */
#include "resolve/formats.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "http/request.h"
#include "http/text.h"
#include "resolve/link.h"

namespace reelkite {

using nlohmann::json;

namespace {

[[noreturn]] void wrongType(const json& value, std::string_view field, std::string_view want) {
  throw std::runtime_error("json: cannot unmarshal " + std::string{value.type_name()} + " into field " +
                           std::string{field} + " of type " + std::string{want});
}

// Each reader leaves `out` alone for null, as the record's zero value stands.
void read(const json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) wrongType(v, field, "string");
  out = v.get<std::string>();
}

// Takes whole numbers only: a JSON float such as 3.0 is refused like a string.
void read(const json& v, std::string_view field, std::int64_t& out) {
  if (v.is_null()) return;
  // The JSON library counts unsigned values as integers too, and get would convert them unchecked:
  // 9223372036854775808, one past INT64_MAX, would come out negative.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    wrongType(v, field, "int64");
  }
  if (!v.is_number_integer()) wrongType(v, field, "int64");
  out = v.get<std::int64_t>();
}

// Declared ahead for the vector reader below, which calls them before their definitions. A
// template's ordinary lookup sees only what precedes it, so another record type held in a vector
// needs its declaration here as well.
void readObject(const json& v, std::string_view field, page& out);
void readObject(const json& v, std::string_view field, durlEntry& out);

template <class Item>
void read(const json& v, std::string_view field, std::vector<Item>& out) {
  // Unlike the string and number readers, null here empties the list instead of keeping what it
  // held.
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) wrongType(v, field, "array");
  // Every element gets a default item first, so a null element keeps its place: [80, null, 32]
  // gives 80, 0, 32. Lists matched by position, such as the quality codes and their descriptions,
  // stay aligned.
  out.assign(v.size(), Item{});
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Strings are classes too, so they are excepted by name and go to the plain reader.
    if constexpr (std::is_class_v<Item> && !std::is_same_v<Item, std::string>) {
      readObject(v[i], field, out[i]);
    } else {
      read(v[i], field, out[i]);
    }
  }
}

// Calls visit(key, value) for each member, or throws when v is no object.
template <class Visit>
void members(const json& v, std::string_view field, Visit visit) {
  // Null counts as an object without members: nothing is visited and the record keeps its values.
  // Keys a visitor doesn't name are ignored.
  if (v.is_null()) return;
  if (!v.is_object()) wrongType(v, field, "object");
  for (const auto& [key, value] : v.items()) visit(key, value);
}

void readObject(const json& v, std::string_view field, owner& out) {
  members(v, field, [&](const std::string& key, const json& value) {
    if (key == "name") read(value, "owner.name", out.Name);
  });
}

void readObject(const json& v, std::string_view field, page& out) {
  members(v, field, [&](const std::string& key, const json& value) {
    if (key == "cid")
      read(value, "pages.cid", out.Cid);
    else if (key == "page")
      read(value, "pages.page", out.Page);
    else if (key == "part")
      read(value, "pages.part", out.Part);
    else if (key == "duration")
      read(value, "pages.duration", out.Duration);
  });
}

void readObject(const json& v, std::string_view field, durlEntry& out) {
  members(v, field, [&](const std::string& key, const json& value) {
    if (key == "url")
      read(value, "durl.url", out.URL);
    else if (key == "size")
      read(value, "durl.size", out.Size);
  });
}

std::string decimal(std::int64_t n) { return std::to_string(n); }

}  // namespace

void decodeInto(const json& data, viewData& out) {
  members(data, "data", [&](const std::string& key, const json& value) {
    if (key == "bvid")
      read(value, "bvid", out.Bvid);
    else if (key == "title")
      read(value, "title", out.Title);
    else if (key == "pic")
      read(value, "pic", out.Pic);
    else if (key == "owner")
      readObject(value, "owner", out.Owner);
    else if (key == "pages")
      read(value, "pages", out.Pages);
  });
}

void decodeInto(const json& data, playData& out) {
  members(data, "data", [&](const std::string& key, const json& value) {
    if (key == "quality")
      read(value, "quality", out.Quality);
    else if (key == "accept_quality")
      read(value, "accept_quality", out.AcceptQ);
    else if (key == "accept_description")
      read(value, "accept_description", out.AcceptDesc);
    else if (key == "durl")
      read(value, "durl", out.Durl);
  });
}

// The ordered JSON type writes members in the order given here. Both lists start as explicit
// arrays, so an empty one is written as [] and not as null.
nlohmann::ordered_json toJson(const result& r) {
  nlohmann::ordered_json formats = nlohmann::ordered_json::array();
  for (const format& f : r.Formats) {
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    for (const part& p : f.Parts) parts.push_back({{"url", p.URL}, {"size", p.Size}});
    formats.push_back({{"quality", f.Quality}, {"label", f.Label}, {"parts", std::move(parts)}});
  }
  return {{"title", r.Title},
          {"owner", r.Owner},
          {"cover", r.Cover},
          {"duration", r.Duration},
          {"formats", std::move(formats)}};
}

// The relay refuses any address that isn't https, so a part listed with http could not be
// downloaded through it.
std::string preferHttps(std::string address) {
  if (const std::size_t at = address.find("http://"); at != std::string::npos) {
    address.replace(at, 7, "https://");
  }
  return address;
}

namespace {

// The labels of the offered qualities: the description at the same position,
// else the code in decimal; a repeated code keeps its last label.
std::vector<std::pair<std::int64_t, std::string>> labelTable(const std::vector<std::int64_t>& offered,
                                                             const std::vector<std::string>& descriptions) {
  // For codes 80, 64, 80 with descriptions "A", "B", the third code has no description, so its
  // label "80" replaces "A"; the table ends as 80 "80", 64 "B".
  std::vector<std::pair<std::int64_t, std::string>> labels;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    std::string label = i < descriptions.size() ? descriptions[i] : decimal(offered[i]);
    const auto same = std::find_if(labels.begin(), labels.end(), [&](const auto& l) { return l.first == offered[i]; });
    if (same != labels.end()) {
      same->second = std::move(label);
    } else {
      labels.emplace_back(offered[i], std::move(label));
    }
  }
  return labels;
}

// An answer may report a quality that was never offered, or one whose description is empty; both
// fall back to the code itself.
std::string labelFor(const std::vector<std::pair<std::int64_t, std::string>>& labels, std::int64_t quality) {
  for (const auto& [code, label] : labels) {
    if (code == quality && !label.empty()) return label;
  }
  return decimal(quality);
}

}  // namespace

// Never empty: without an offered list, the quality of the first answer stands as the only one.
std::vector<std::int64_t> offeredQualities(const playData& first) {
  return first.AcceptQ.empty() ? std::vector{first.Quality} : first.AcceptQ;
}

// Runs fetch on several threads at once, so fetch must allow concurrent calls. A slot left empty
// marks a quality whose request failed.
playAnswers fetchOffered(const playData& first, const std::function<playData(std::int64_t)>& fetch) {
  const std::vector<std::int64_t> offered = offeredQualities(first);
  // One slot per offered position; each worker writes only its own slot and
  // the join orders every write before the caller reads them.
  playAnswers slots(offered.size());
  // An exception leaving a thread's function would end the process, hence the catch-all. The
  // lambda refers to locals of this function, so no worker may outlive the joins below.
  const auto fill = [&slots, &fetch](std::size_t i, std::int64_t quality) noexcept {
    try {
      slots[i] = fetch(quality);
    } catch (...) {
      // A quality that cannot be had is simply left out.
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(offered.size());  // no reallocation can fail while threads run
  for (std::size_t i = 0; i < offered.size(); ++i) {
    // The first answer is reused instead of being asked for again: with 80, 64, 32 offered and a
    // first answer of 64, two threads start, for slots 0 and 2.
    if (offered[i] == first.Quality) {
      slots[i] = first;
      continue;
    }
    try {
      workers.emplace_back(fill, i, offered[i]);
    } catch (const std::exception&) {
      fill(i, offered[i]);  // no thread to be had: ask on this one
    }
  }
  for (std::thread& worker : workers) worker.join();
  return slots;
}

// Goes by the quality each answer reports, not the one asked for. If requests for 80, 64 and 32
// report 64, 64 and 32, the list holds 64 once, from the earliest slot, and 32.
std::vector<format> mergeFormats(const playData& first, const playAnswers& answers) {
  const auto labels = labelTable(offeredQualities(first), first.AcceptDesc);
  std::vector<format> formats;
  std::set<std::int64_t> taken;
  for (const auto& answer : answers) {
    // An answer without parts is skipped before its quality is marked as taken, so a later answer
    // of the same quality can still supply it.
    if (!answer || taken.contains(answer->Quality) || answer->Durl.empty()) continue;
    taken.insert(answer->Quality);
    format f{answer->Quality, labelFor(labels, answer->Quality), {}};
    for (const durlEntry& d : answer->Durl) f.Parts.push_back({preferHttps(d.URL), d.Size});
    formats.push_back(std::move(f));
  }
  // Highest quality first. No two entries share a quality by now, so the order is fully
  // determined.
  std::sort(formats.begin(), formats.end(), [](const format& a, const format& b) { return a.Quality > b.Quality; });
  return formats;
}

result resolve(const apiClient& client, std::string_view pasted) {
  const linkTarget target = parseInput(client, pasted);

  viewData view;
  biliGet(client, "/x/web-interface/view", target.Query, view);
  if (view.Pages.empty()) throw userError("没有找到视频分P");
  // Pages count from 1, and a number past the end means the last page: 7 of 3 gives index 2. Only
  // the upper end is limited here, so target.Page must be at least 1, and the check for an empty
  // list has to come first.
  const std::size_t index =
      static_cast<std::size_t>(std::min<std::int64_t>(target.Page, static_cast<std::int64_t>(view.Pages.size())) - 1);
  const page chosen = view.Pages[index];

  // Handed to fetchOffered and run by several threads at once: each call fills its own record,
  // while the client is shared by reference.
  const auto fetchPlay = [&client, bvid = view.Bvid, cid = chosen.Cid](std::int64_t quality) {
    playData answer;
    biliGet(client, "/x/player/playurl",
            {{"bvid", {bvid}},
             {"cid", {decimal(cid)}},
             {"fnval", {"0"}},
             {"high_quality", {"1"}},
             {"platform", {"html5"}},
             {"qn", {decimal(quality)}}},
            answer);
    return answer;
  };
  const playData first = fetchPlay(64);

  result out;
  out.Formats = mergeFormats(first, fetchOffered(first, fetchPlay));
  if (out.Formats.empty()) throw userError("没有找到可下载的 mp4（可能是会员或地区限制视频）");
  // A page's number and name are added only when the video has several pages and this one is
  // named: "Trip" with page 2 "Harbour" becomes "Trip - P2 Harbour".
  out.Title = view.Pages.size() > 1 && !chosen.Part.empty()
                  ? view.Title + " - P" + decimal(chosen.Page) + " " + chosen.Part
                  : view.Title;
  out.Owner = view.Owner.Name;
  out.Cover = preferHttps(view.Pic);
  out.Duration = chosen.Duration;
  return out;
}

// A blank link or a userError answers 400 and other standard exceptions 502, each with its text in
// "error".
void handleParse(const apiClient& client, reply& w, const request& req) {
  const std::string url = queryValue(requestQuery(req), "url");
  if (trimSpace(url).empty()) return writeJSON(w, 400, {{"error", "请输入视频链接"}});
  try {
    writeJSON(w, 200, toJson(resolve(client, url)));
  } catch (const userError& e) {
    writeJSON(w, 400, {{"error", e.what()}});
  } catch (const std::exception& e) {
    writeJSON(w, 502, {{"error", e.what()}});
  }
}

}  // namespace reelkite
