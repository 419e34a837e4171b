/*
 * Turns the agent state into the text the Control Center shows. take_snapshot copies what the
 * window needs into a UiSnapshot. render_status turns a snapshot, or its absence while loading,
 * into rows, labels and the row to select, using the current time for durations. Each row's device
 * id sits at the same index in row_device_ids, so a selected row maps back to a device.
 */
#include "ui/status.hpp"

#include <algorithm>
#include <map>

#include "platform/text.hpp"

namespace kestrin::ui {
namespace {

bool zh(UiLanguage l) { return l == UiLanguage::chinese; }
std::string pick(UiLanguage l, std::string_view chinese, std::string_view english) {
  return std::string(zh(l) ? chinese : english);
}
std::string n(std::int64_t v) { return std::to_string(v); }

enum class Group { active, standby, offline };

// Offline falls out of the switch to the shared return, so every group yields a label.
std::string status_text(Group g, UiLanguage l) {
  switch (g) {
    case Group::active: return pick(l, "在线主控", "Active online");
    case Group::standby: return pick(l, "在线待命", "Standby online");
    case Group::offline: break;
  }
  return pick(l, "离线已授权", "Offline authorized");
}

}  // namespace

UiSnapshot take_snapshot(const state::AgentState& st) {
  UiSnapshot s;
  auto sessions = st.sessions_snapshot();
  for (auto& [id, d] : st.trusted_devices()) s.trusted_devices.push_back(d);
  auto active = st.active_session();
  auto standby = st.standby_queue();
  s.pair_code = st.pair_code();
  s.language = st.ui_language();
  s.connection_urls = st.connection_urls();
  s.pair_code_regenerable = st.pair_code_regenerable();
  s.listener_error = st.listener_error();
  // Maps a session id to its device using the sessions copied first. An active or standby id with
  // no entry in that copy gives nothing, so it is left out of the snapshot.
  auto find = [&](const std::string& id) -> std::optional<OnlineDevice> {
    for (const auto& [sid, h] : sessions) {
      if (sid == id) return OnlineDevice{h.device_id, h.device_name, h.connected_at_ms};
    }
    return std::nullopt;
  };
  if (active) s.active_device = find(*active);
  for (const auto& id : standby) {
    if (auto d = find(id)) s.standby_devices.push_back(std::move(*d));
  }
  return s;
}

// The branch tests use the signed difference, while the figures use the difference clamped at
// zero, so a start in the future shows 0 s. For 3,725,000 ms, 3725 s gives 1h and (3725 % 3600) /
// 60 = 2m; for 125,000 ms, the result is 2m 5s.
std::string format_online_duration(std::int64_t connected_at_ms, std::int64_t now_ms, UiLanguage l) {
  const std::int64_t e = now_ms - connected_at_ms;
  const std::int64_t f = std::max<std::int64_t>(e, 0);
  const std::int64_t s = f / 1000;
  if (e >= 3'600'000) {
    return zh(l) ? n(f / 3'600'000) + " 小时 " + n((s % 3600) / 60) + " 分" : n(f / 3'600'000) + "h " + n((s % 3600) / 60) + "m";
  }
  if (e >= 60'000) return zh(l) ? n(f / 60'000) + " 分 " + n(s % 60) + " 秒" : n(f / 60'000) + "m " + n(s % 60) + "s";
  return zh(l) ? n(s) + " 秒" : n(s) + " s";
}

std::string format_time_ago(std::int64_t approved_at_ms, std::int64_t now_ms, UiLanguage l) {
  // A time of zero or less means the approval time is not known.
  if (approved_at_ms <= 0) return pick(l, "未知", "Unknown");
  const std::int64_t d = now_ms - approved_at_ms;
  // A negative difference, meaning an approval in the future, also reads as just now. Past a day,
  // 90,000,000 ms gives 1 d ago; below a day, 7,200,000 ms gives 2 h ago.
  if (d < 60'000) return pick(l, "刚刚", "Just now");
  if (d < 3'600'000) return n(d / 60'000) + pick(l, " 分前", " min ago");
  if (d >= 86'400'000) return n(d / 86'400'000) + pick(l, " 天前", " d ago");
  return n(d / 3'600'000) + pick(l, " 小时前", " h ago");
}

std::string row_fingerprint(std::string_view fingerprint) {
  // A fingerprint of only whitespace shows as a dash; any other fingerprint goes to elide_middle
  // with 8.
  if (platform::trim(fingerprint).empty()) return "\xe2\x80\x94";  // an em dash
  return platform::elide_middle(fingerprint, 8);
}

StatusView render_status(const std::optional<UiSnapshot>& snapshot, UiLanguage cell_language,
                         const std::optional<std::string>& selected_device_id, std::int64_t now_ms) {
  StatusView v;
  // Without a snapshot there is no language from state, so the caller's cell_language is used and
  // regeneration stays off.
  if (!snapshot) {
    const auto l = cell_language;
    v.loading = true;
    v.language = l;
    v.rows = {pick(l, "设备信息加载中...", "Device info loading...")};
    v.pair_code_label = pick(l, "配对码：加载中...", "Pair code: loading...");
    v.url_label = pick(l, "连接 URL：加载中...", "Connection URL: loading...");
    v.regenerate_enabled = false;
    return v;
  }
  const auto& s = *snapshot;
  const auto l = s.language;
  v.language = l;

  // Online devices by id: the active one, then standby ones (a later entry replaces an earlier).
  std::vector<std::pair<OnlineDevice, Group>> online;
  // Standby entries are put after the active one, so a device listed as both ends up as standby.
  auto put = [&](const OnlineDevice& d, Group g) {
    auto it = std::find_if(online.begin(), online.end(), [&](const auto& e) { return e.first.device_id == d.device_id; });
    if (it != online.end()) {
      *it = {d, g};
    } else {
      online.emplace_back(d, g);
    }
  };
  if (s.active_device) put(*s.active_device, Group::active);
  for (const auto& d : s.standby_devices) put(d, Group::standby);

  auto trusted = s.trusted_devices;
  // Newest approval first. The sort is stable, so equal times keep their stored order, and times
  // of zero or less sort after every later one.
  std::stable_sort(trusted.begin(), trusted.end(),
                   [](const auto& a, const auto& b) { return a.approved_at_ms > b.approved_at_ms; });

  struct Row {
    std::string text, id;
  };
  // Groups in display order: trusted active, untrusted active, trusted standby, untrusted standby,
  // offline.
  std::vector<Row> groups[5];
  const std::string fp_word = pick(l, "指纹", "Fingerprint");
  std::vector<std::string> seen;
  for (const auto& t : trusted) {
    // Recorded so the online pass below does not list a trusted device a second time as untrusted.
    seen.push_back(t.device_id);
    std::string name(platform::trim(t.device_name));
    if (name.empty()) name = pick(l, "未命名设备", "Unnamed device");
    auto on = std::find_if(online.begin(), online.end(), [&](const auto& e) { return e.first.device_id == t.device_id; });
    std::string detail;
    int group;
    Group g;
    if (on != online.end()) {
      g = on->second;
      group = g == Group::active ? 0 : 2;
      detail = pick(l, "在线", "Online") + " " + format_online_duration(on->first.connected_at_ms, now_ms, l) + " / " +
               fp_word + " " + row_fingerprint(t.pub_key_fingerprint);
    } else {
      g = Group::offline;
      group = 4;
      detail = pick(l, "授权", "Authorized") + " " + format_time_ago(t.approved_at_ms, now_ms, l) + " / " + fp_word +
               " " + row_fingerprint(t.pub_key_fingerprint);
    }
    // Row text is name | id | status | detail, with the id kept alongside it for selection.
    groups[group].push_back({name + " | " + t.device_id + " | " + status_text(g, l) + " | " + detail, t.device_id});
  }
  for (const auto& [d, g] : online) {
    if (std::find(seen.begin(), seen.end(), d.device_id) != seen.end()) continue;
    // Online devices with no trust entry go to group 1 or 3, with their name as sent (untrimmed)
    // and no fingerprint.
    groups[g == Group::active ? 1 : 3].push_back(
        {d.device_name + " | " + d.device_id + " | " + status_text(g, l) + " | " + pick(l, "在线", "Online") + " " +
             format_online_duration(d.connected_at_ms, now_ms, l) + " / " + pick(l, "指纹未保存", "Fingerprint not saved"),
         d.device_id});
  }
  for (auto& group : groups) {
    for (auto& r : group) {
      v.rows.push_back(std::move(r.text));
      v.row_device_ids.push_back(std::move(r.id));
    }
  }
  // The placeholder adds no id, so row_device_ids stays empty and no selection can land on it.
  if (v.rows.empty()) v.rows.push_back(pick(l, "暂无设备", "No devices"));

  v.pair_code_label = pick(l, "配对码：", "Pair code: ") + s.pair_code;
  // Only the first URL is shown; when there is none, kFallbackUrl is shown instead.
  v.url_label = pick(l, "连接 URL：", "Connection URL: ") +
                (s.connection_urls.empty() ? std::string(kFallbackUrl) : s.connection_urls.front());
  v.note_label = s.pair_code_regenerable
                     ? pick(l, "配对码可重置（重置后新连接需使用新配对码）", "Pair code can be regenerated (new devices must use the new code)")
                     : pick(l, "配对码已由环境变量 KESTRIN_PAIR_CODE 锁定，无法在界面重置",
                            "Pair code is locked by KESTRIN_PAIR_CODE and cannot be regenerated in UI");
  // Nothing matters more to the user than devices not being able to connect at all.
  if (s.listener_error) {
    // A listener error replaces the pair code note rather than adding to it.
    v.note_label = pick(l, "设备无法连接：监听端口无法打开（", "Devices cannot connect: the listening port could not be opened (") +
                   *s.listener_error + pick(l, "）", ")");
  }
  v.regenerate_enabled = s.pair_code_regenerable;
  if (selected_device_id) {
    // The first row with the selected id is chosen. If that device is no longer listed, selection
    // is left as StatusView sets it.
    for (std::size_t i = 0; i < v.row_device_ids.size(); ++i) {
      if (v.row_device_ids[i] == *selected_device_id) {
        v.selection = i;
        break;
      }
    }
  }
  return v;
}

}  // namespace kestrin::ui
