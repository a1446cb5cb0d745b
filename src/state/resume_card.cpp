#include "state/resume_card.hpp"

#include <atomic>
#include <bit>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "service/api.hpp"
#include "state/app_state.hpp"

namespace tessavon {
namespace {

using nlohmann::ordered_json;

// SipHash-1-3 with both keys 0, over bytes fed in one piece.
class SipHash13 {
 public:
  void write(std::string_view bytes) {
    for (const char c : bytes) push(static_cast<std::uint8_t>(c));
  }
  void write_byte(std::uint8_t byte) { push(byte); }

  std::uint64_t finish() {
    std::uint64_t b = static_cast<std::uint64_t>(length_ & 0xff) << 56;
    b |= tail_;
    v3_ ^= b;
    round();
    v0_ ^= b;
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void push(std::uint8_t byte) {
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      v3_ ^= tail_;
      round();
      v0_ ^= tail_;
      tail_ = 0;
    }
  }
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::size_t length_ = 0;
};

ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json call_json(const CallFollowUp& call) {
  using State = CallFollowUp::State;
  ordered_json out = ordered_json::object();
  switch (call.state) {
    case State::NotRecorded:
      out["state"] = "not_recorded";
      return out;
    case State::Preparing:
      out["state"] = "preparing";
      out["link"] = call.link;
      return out;
    case State::Ready: {
      out["state"] = "ready";
      out["link"] = call.link;
      ordered_json items = ordered_json::array();
      for (const auto& item : call.items) {
        ordered_json one = ordered_json::object();
        one["kind"] = item.kind;
        one["label"] = item.label;
        one["text"] = item.text;
        one["detail"] = text_or_null(item.detail);
        one["quote"] = text_or_null(item.quote);
        one["link"] = item.link;
        items.push_back(std::move(one));
      }
      out["items"] = std::move(items);
      out["more"] = call.more;
      out["partial"] = call.partial;
      return out;
    }
    case State::NoReport:
      out["state"] = "no_report";
      out["link"] = call.link;
      out["reason"] = call.reason;
      return out;
    case State::Failed:
      out["state"] = "failed";
      out["link"] = call.link;
      return out;
  }
  return out;
}

}  // namespace

std::string resume_card_json(const ResumeCard* card, const std::vector<WindowNow>& now) {
  if (card == nullptr) return "null";
  ordered_json rows = ordered_json::array();
  for (std::size_t i = 0; i < card->windows.size(); ++i) {
    const WorkWindow& w = card->windows[i];
    const WindowNow seen = i < now.size() ? now[i] : WindowNow{};
    ordered_json row = ordered_json::object();
    row["app"] = w.owner;
    row["title"] = w.title;
    row["now"] =
        seen.title && *seen.title != w.title ? ordered_json(*seen.title) : ordered_json(nullptr);
    row["open"] = seen.open;
    row["back"] = i < card->back.size() && card->back[i];
    rows.push_back(std::move(row));
  }
  ordered_json out = ordered_json::object();
  out["rows"] = std::move(rows);
  out["call"] = call_json(card->call);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::uint64_t> account_key(std::string_view address,
                                         const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*token);
  if (trimmed.empty()) return std::nullopt;
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  SipHash13 hash;
  hash.write(address);
  hash.write_byte(0xff);
  hash.write(trimmed);
  hash.write_byte(0xff);
  return hash.finish();
}

std::uint64_t next_card_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

bool take_resume_card(AppState& shared) {
  return shared.resume_card.change([](std::optional<ResumeCard>& slot) {
    const bool had = slot.has_value();
    slot.reset();
    return had;
  });
}

void clear_resume_slot(AppState& shared, std::uint64_t serial) {
  shared.resume_card.change([serial](std::optional<ResumeCard>& slot) {
    if (slot && slot->serial == serial) slot.reset();
  });
}

void place_resume_card(AppState& shared, ResumeCard card) {
  shared.resume_card.change([&card](std::optional<ResumeCard>& slot) { slot = std::move(card); });
}

std::optional<std::string> report_path(std::string_view session_id) {
  if (!is_plain_id(session_id)) return std::nullopt;
  return "/post-meeting/" + std::string(session_id);
}

}  // namespace tessavon
