// Clients for tests: a recorder in front of another client, and a small
// in-memory kernel that answers link and route requests.
#pragma once

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netlink/client.h"

namespace tallowgate::netlink::testing {

// What a request asked for, read back from its bytes.
struct Request {
  uint16_t type = 0;
  uint16_t flags = 0;
  int index = 0;  // ifi_index of a link request
  std::string name;
  int parent = 0;
  std::optional<uint32_t> mtu;
  std::optional<uint16_t> vlanId;
  std::optional<uint16_t> vlanProtocol;  // IFLA_VLAN_PROTOCOL, host order
  unsigned ifiFlags = 0;

  // Any RTM_NEWLINK without NLM_F_CREATE counts as a bring-up, so a request that only changes the
  // MTU of an existing link is also counted here.
  bool IsCreate() const { return type == RTM_NEWLINK && (flags & NLM_F_CREATE); }
  bool IsUp() const { return type == RTM_NEWLINK && !(flags & NLM_F_CREATE); }
  bool IsRoute() const { return type == RTM_NEWROUTE; }
};

// How many of the requests are of one kind (&Request::IsCreate, ...).
inline int Count(const std::vector<Request>& requests, bool (Request::*is)() const) {
  int n = 0;
  // Calls the given member predicate on each request; for example, &Request::IsRoute over three
  // requests with one RTM_NEWROUTE gives 1.
  for (const auto& r : requests) n += (r.*is)() ? 1 : 0;
  return n;
}

// Reads only the first message in the bytes, which must hold at least a whole nlmsghdr. Requests
// other than RTM_GETLINK and RTM_NEWLINK keep just their type and flags.
inline Request Decode(std::span<const uint8_t> bytes) {
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(bytes.data());
  Request r;
  r.type = nlh->nlmsg_type;
  r.flags = nlh->nlmsg_flags;
  if (r.type != RTM_GETLINK && r.type != RTM_NEWLINK) return r;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  r.index = ifi->ifi_index;
  r.ifiFlags = ifi->ifi_flags;
  // Attributes start after the ifinfomsg header. Each callback returns MNL_CB_OK, so parsing goes
  // on over every attribute, and unknown types are passed over.
  mnl_attr_parse(
      nlh, sizeof(ifinfomsg),
      [](const nlattr* a, void* data) -> int {
        auto* r = static_cast<Request*>(data);
        switch (mnl_attr_get_type(a)) {
          case IFLA_IFNAME: r->name = mnl_attr_get_str(a); break;
          case IFLA_LINK: r->parent = static_cast<int>(mnl_attr_get_u32(a)); break;
          case IFLA_MTU: r->mtu = mnl_attr_get_u32(a); break;
          case IFLA_LINKINFO:
            // Only IFLA_INFO_DATA is descended into. IFLA_INFO_KIND is not checked, so a VLAN id
            // or protocol is read whatever kind of link the request names.
            mnl_attr_parse_nested(a, [](const nlattr* info, void* data) -> int {
              if (mnl_attr_get_type(info) != IFLA_INFO_DATA) return MNL_CB_OK;
              return mnl_attr_parse_nested(info, [](const nlattr* v, void* data) -> int {
                auto* r = static_cast<Request*>(data);
                if (mnl_attr_get_type(v) == IFLA_VLAN_ID) r->vlanId = mnl_attr_get_u16(v);
                // The protocol travels in network byte order and is stored in host order, so tests
                // compare it with plain constants.
                if (mnl_attr_get_type(v) == IFLA_VLAN_PROTOCOL) r->vlanProtocol = ntohs(mnl_attr_get_u16(v));
                return MNL_CB_OK;
              }, data);
            }, data);
            break;
        }
        return MNL_CB_OK;
      },
      &r);
  return r;
}

// Passes requests on to another client, keeping what each asked for. A
// hook may answer a request in the other client's place.
class Recorder : public Client {
 public:
  using Hook = std::function<std::optional<Result<std::vector<Message>>>(const Request&)>;
  // With no next client, sequence numbers come from the recorder's own counter, and any request
  // the hook leaves unanswered fails with EOPNOTSUPP.
  explicit Recorder(std::shared_ptr<Client> next, Hook hook = {}) : next_(std::move(next)), hook_(std::move(hook)) {}

  uint32_t NextSeq() override { return next_ ? next_->NextSeq() : seq_++; }
  Result<std::vector<Message>> Exchange(std::span<const uint8_t> request) override {
    // The request is recorded before the hook runs, so requests the hook answers still show up in
    // requests.
    Request r = Decode(request);
    requests.push_back(r);
    if (hook_)
      if (auto answer = hook_(r)) return *answer;
    if (!next_) return Fail(Error::FromErrno(EOPNOTSUPP));
    return next_->Exchange(request);
  }

  std::vector<Request> requests;

 private:
  std::shared_ptr<Client> next_;
  Hook hook_;
  uint32_t seq_ = 1;
};

// A kernel of a few links, answering lookups, creates, bring-ups and routes
// the way rtnetlink does. Set the errno fields to make a request fail.
class FakeKernel : public Client {
 public:
  struct FakeLink {
    int index;
    std::string name;
    int parent;
    bool up = false;
    std::optional<uint32_t> mtu;
    std::optional<uint16_t> vlanId;
  };

  // Indexes start at 1 and are shared with links made by create requests, so they are never
  // reused. The new index is returned for tests to use.
  int Add(std::string name, int parent = 0, bool up = true) {
    links.push_back({nextIndex_, std::move(name), parent, up, std::nullopt, std::nullopt});
    return nextIndex_++;
  }
  // The pointer goes into links and can be invalidated by any later push_back.
  const FakeLink* Find(const std::string& name) const {
    for (const auto& l : links)
      if (l.name == name) return &l;
    return nullptr;
  }

  uint32_t NextSeq() override { return seq_++; }
  Result<std::vector<Message>> Exchange(std::span<const uint8_t> request) override {
    Request r = Decode(request);
    requests.push_back(r);
    if (r.type == RTM_GETLINK) {
      // Each errno field is checked before any state changes, so a failed create adds no link.
      if (lookupErrno) return Fail(Error::FromErrno(lookupErrno));
      for (const auto& l : links)
        if ((r.index && l.index == r.index) || (!r.index && l.name == r.name)) return std::vector<Message>{Answer(l)};
      return Fail(Error::FromErrno(ENODEV));
    }
    if (r.IsCreate()) {
      if (createErrno) return Fail(Error::FromErrno(createErrno));
      if (Find(r.name)) return Fail(Error::FromErrno(EEXIST));
      // Created links start down and keep the parent, MTU and VLAN id that were decoded from the
      // request.
      links.push_back({nextIndex_++, r.name, r.parent, false, r.mtu, r.vlanId});
      return std::vector<Message>{};
    }
    if (r.IsUp()) {
      if (upErrno) return Fail(Error::FromErrno(upErrno));
      // A bring-up for an unknown index changes nothing and still succeeds.
      for (auto& l : links)
        if (l.index == r.index) l.up = true;
      return std::vector<Message>{};
    }
    if (r.IsRoute()) {
      if (routeErrno) return Fail(Error::FromErrno(routeErrno));
      // Routes are counted in requests but not stored.
      return std::vector<Message>{};
    }
    return Fail(Error::FromErrno(EOPNOTSUPP));
  }

  std::vector<FakeLink> links;
  std::vector<Request> requests;
  int lookupErrno = 0, createErrno = 0, upErrno = 0, routeErrno = 0;

 private:
  // Builds one RTM_NEWLINK in a buffer of MNL_SOCKET_BUFFER_SIZE and trims it to nlmsg_len. Only
  // the name, the IFF_UP flag and a nonzero parent go into it; the MTU and VLAN id are left out.
  static Message Answer(const FakeLink& l) {
    Message buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWLINK;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_index = l.index;
    ifi->ifi_flags = l.up ? IFF_UP : 0;
    mnl_attr_put_strz(nlh, IFLA_IFNAME, l.name.c_str());
    if (l.parent) mnl_attr_put_u32(nlh, IFLA_LINK, static_cast<uint32_t>(l.parent));
    buf.resize(nlh->nlmsg_len);
    return buf;
  }

  int nextIndex_ = 1;
  uint32_t seq_ = 1;
};

}  // namespace tallowgate::netlink::testing
