#include "dhcpv6/message.h"

#include <cassert>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "dhcpv6/wire.h"

namespace tallowgate::dhcpv6 {
namespace {

bool IsRelayType(uint8_t type) { return type == MsgRelayForw || type == MsgRelayRepl; }

// Checks the fixed header of the message in bytes against its msg-type and
// returns the option area that follows it.
Result<std::span<const uint8_t>> OptionArea(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Fail("empty DHCPv6 message");
  size_t header = IsRelayType(bytes[0]) ? kRelayHeaderLen : kClientHeaderLen;
  if (bytes.size() < header)
    return Fail(fmt::format("{} message too short: {} bytes, need at least {}",
                            MessageTypeName(bytes[0]), bytes.size(), header));
  return bytes.subspan(header);
}

// Walks every option area of the message tree below area, breadth by work
// list rather than by recursion: the depth of nesting is the sender's choice,
// and the stack must not be. Each pending entry is a distinct Relay Message
// option of at least one header, so the list is bounded by the input size.
Status CheckRelayMessages(std::span<const uint8_t> area) {
  struct Pending {
    std::span<const uint8_t> area;
    size_t depth;
  };
  // The list stays empty (and unallocated) for the common message without a
  // Relay Message option.
  std::vector<Pending> pending;
  Pending cur{area, 0};
  while (true) {
    auto context = [&] { return fmt::format("relay message at depth {}", cur.depth); };
    wire::OptionWalker walk(cur.area);
    while (auto item = walk.Next()) {
      if (item->Code != OptRelayMsg) continue;
      auto inner = OptionArea(item->Value);
      if (!inner) return Fail(inner.error().Wrap(fmt::format("relay message at depth {}", cur.depth + 1)));
      pending.push_back({*inner, cur.depth + 1});
    }
    if (walk.Failure()) {
      Error e(*walk.Failure());
      return Fail(cur.depth == 0 ? e : e.Wrap(context()));
    }
    if (pending.empty()) return {};
    cur = pending.back();
    pending.pop_back();
  }
}

}  // namespace

Message Message::ClientServer(uint8_t type, std::array<uint8_t, 3> transactionID) {
  Message m;
  m.type_ = type;
  m.transactionID_ = transactionID;
  return m;
}

Message Message::Relay(uint8_t type, uint8_t hopCount, IPAddr linkAddr, IPAddr peerAddr) {
  Message m;
  m.type_ = type;
  m.hopCount_ = hopCount;
  m.linkAddr_ = std::move(linkAddr);
  m.peerAddr_ = std::move(peerAddr);
  return m;
}

const Option* Message::FindOption(uint16_t code) const {
  for (const Option& o : options_)
    if (o.Code == code) return &o;
  return nullptr;
}

std::vector<const Option*> Message::FindOptions(uint16_t code) const {
  std::vector<const Option*> out;
  for (const Option& o : options_)
    if (o.Code == code) out.push_back(&o);
  return out;
}

void Message::AppendOption(uint16_t code, std::vector<uint8_t> data) {
  assert(data.size() <= kMaxOptionLen);
  options_.push_back(Option{code, std::move(data)});
}

Status CheckMessage(std::span<const uint8_t> bytes) {
  auto area = OptionArea(bytes);
  if (!area) return Fail(area.error());
  // This walks the top-level options too, and fails as ReadOptions would.
  return CheckRelayMessages(*area);
}

Result<Message> ParseMessage(std::span<const uint8_t> bytes) {
  auto area = OptionArea(bytes);
  if (!area) return Fail(area.error());
  if (auto ok = CheckRelayMessages(*area); !ok) return Fail(ok.error());
  auto options = wire::ReadOptions(*area);
  if (!options) return Fail(options.error());

  Message m;
  if (IsRelayType(bytes[0])) {
    m = Message::Relay(bytes[0], bytes[1], IPAddr::FromBytes(bytes.subspan(2, 16)),
                       IPAddr::FromBytes(bytes.subspan(18, 16)));
  } else {
    m = Message::ClientServer(bytes[0], {bytes[1], bytes[2], bytes[3]});
  }
  m.options_ = std::move(*options);
  return m;
}

size_t EncodedLength(const Message& msg) {
  size_t size = msg.IsRelay() ? kRelayHeaderLen : kClientHeaderLen;
  for (const Option& o : msg.Options()) size += kOptionHeaderLen + o.Data.size();
  return size;
}

void AppendEncoded(std::vector<uint8_t>& out, const Message& msg) {
  out.push_back(msg.Type());
  if (msg.IsRelay()) {
    out.push_back(msg.HopCount());
    auto link = msg.LinkAddr().As16();
    auto peer = msg.PeerAddr().As16();
    out.insert(out.end(), link.begin(), link.end());
    out.insert(out.end(), peer.begin(), peer.end());
  } else {
    const auto& xid = msg.TransactionID();
    out.insert(out.end(), xid.begin(), xid.end());
  }
  for (const Option& o : msg.Options()) wire::PutOption(out, o.Code, o.Data);
}

std::vector<uint8_t> EncodeMessage(const Message& msg) {
  std::vector<uint8_t> out;
  out.reserve(EncodedLength(msg));
  AppendEncoded(out, msg);
  return out;
}

Result<Message> InnermostMessage(const Message& msg) {
  if (!msg.IsRelay()) return msg;
  const Option* relayed = msg.FindOption(OptRelayMsg);
  if (!relayed) return Fail(fmt::format("{} without Relay Message option", MessageTypeName(msg.Type())));

  // Descend through the nested layers as views into the outer buffer; only
  // the innermost message is copied out. Each step moves strictly inwards,
  // so the loop ends within the size of the outermost option.
  std::span<const uint8_t> cur = relayed->Data;
  while (true) {
    auto area = OptionArea(cur);
    if (!area) return Fail(area.error());
    if (!IsRelayType(cur[0])) return ParseMessage(cur);
    std::optional<std::span<const uint8_t>> next;
    wire::OptionWalker walk(*area);
    while (auto item = walk.Next()) {
      if (item->Code == OptRelayMsg) {
        next = item->Value;
        break;
      }
    }
    if (walk.Failure()) return Fail(*walk.Failure());
    if (!next) return Fail(fmt::format("{} without Relay Message option", MessageTypeName(cur[0])));
    cur = *next;
  }
}

std::string MessageTypeName(uint8_t type) {
  switch (type) {
    case 1: return "SOLICIT";
    case 2: return "ADVERTISE";
    case 3: return "REQUEST";
    case 4: return "CONFIRM";
    case 5: return "RENEW";
    case 6: return "REBIND";
    case 7: return "REPLY";
    case 8: return "RELEASE";
    case 9: return "DECLINE";
    case 10: return "RECONFIGURE";
    case 11: return "INFORMATION-REQUEST";
    case 12: return "RELAY-FORW";
    case 13: return "RELAY-REPL";
    case 14: return "LEASEQUERY";
    case 15: return "LEASEQUERY-REPLY";
    case 16: return "LEASEQUERY-DONE";
    case 17: return "LEASEQUERY-DATA";
    case 20: return "DHCPv4-QUERY";
    case 21: return "DHCPv4-RESPONSE";
    default: return fmt::format("unknown ({})", type);
  }
}

}  // namespace tallowgate::dhcpv6
