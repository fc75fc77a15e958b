#!/usr/bin/env python3
"""Crafted DHCP traffic for the end-to-end tests (run inside a namespace).

  craft.py frame4 IFACE OUTER[.INNER] [--tpid 0x88a8] [--payload-len N]
      Writes one VLAN-tagged IPv4/UDP 68->67 frame on IFACE whose payload is
      N bytes of zeros (shorter than a DHCPv4 header: not a DHCPv4 message).
  craft.py release4 IFACE CIADDR CHADDR [--vlan OUTER.INNER [--tpid 0x88a8]]
                   [--server ADDR] [--dst-mac MAC]
      Writes one DHCPRELEASE frame on IFACE returning CIADDR for the client
      with hardware address CHADDR, sent to the server as a client does (IP
      to ADDR, Ethernet to MAC, its router's), from CIADDR port 68. Untagged
      (a client's TAP: the switch adds the customer's tags) unless --vlan
      gives the tags (outer with TPID, inner 802.1Q).
  craft.py reply4 DST [--circuit TEXT | --no-relay-info] [--src ADDR]
      Sends a DHCPOFFER as a server would (giaddr, option 82 with the circuit
      ID TEXT) to DST port 67, from ADDR (any port).
  craft.py relayreply6 DST [--circuit TEXT] [--src ADDR]
      Sends a Relay-Reply holding a REPLY to DST port 547, from ADDR; with
      an empty TEXT the Relay-Reply has no Interface-ID option.
  craft.py probe4 SERVER GIADDR CIRCUIT REMOTE
      Acts as a relay: sends a relayed DHCPDISCOVER from port 67 and prints
      the server's answer ("OFFER yiaddr=...") or exits 1 after 5 s.
  craft.py probe6 SERVER LINKADDR INTERFACE_ID
      Acts as a relay: sends a Relay-Forward holding a SOLICIT with IA_NA and
      IA_PD from port 547 and prints the answer's addresses and prefixes.
"""
import argparse
import ipaddress
import os
import socket
import struct
import sys

DHCP_MAGIC = b"\x63\x82\x53\x63"


def dhcp4(op, xid, chaddr, msgtype, giaddr="0.0.0.0", yiaddr="0.0.0.0", options=b"", ciaddr="0.0.0.0"):
    hdr = struct.pack(
        "!BBBBIHH4s4s4s4s16s64s128s",
        op, 1, 6, 0, xid, 0, 0,
        socket.inet_aton(ciaddr), socket.inet_aton(yiaddr), bytes(4), socket.inet_aton(giaddr),
        chaddr.ljust(16, b"\0"), b"", b"")
    return hdr + DHCP_MAGIC + bytes([53, 1, msgtype]) + options + b"\xff"


def option82(circuit, remote):
    sub = bytes([1, len(circuit)]) + circuit + bytes([2, len(remote)]) + remote
    return bytes([82, len(sub)]) + sub


def ip_checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def cmd_frame4(a):
    outer, _, inner = a.vlan.partition(".")
    src_mac = bytes.fromhex("02aa00000001")
    payload = bytes(a.payload_len)
    ip = udp4(bytes(4), b"\xff" * 4, payload)
    tags = struct.pack("!HH", int(a.tpid, 0), int(outer))
    if inner:
        tags += struct.pack("!HH", 0x8100, int(inner))
    send_frame(a.iface, b"\xff" * 6 + src_mac + tags + b"\x08\x00" + ip)


def udp4(src, dst, payload):
    """An IPv4 header and UDP 68->67 (no UDP checksum) around payload."""
    udp = struct.pack("!HHHH", 68, 67, 8 + len(payload), 0) + payload
    iph = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, src, dst)
    return iph[:10] + struct.pack("!H", ip_checksum(iph)) + iph[12:] + udp


def send_frame(iface, frame):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    s.send(frame)


def cmd_release4(a):
    chaddr = bytes.fromhex(a.chaddr.replace(":", ""))
    msg = dhcp4(1, 0x7A11D1E5, chaddr, 7, ciaddr=a.ciaddr,
                options=bytes([54, 4]) + socket.inet_aton(a.server))
    ip = udp4(socket.inet_aton(a.ciaddr), socket.inet_aton(a.server), msg)
    tags = b""
    if a.vlan:
        outer, inner = a.vlan.split(".")
        tags = struct.pack("!HHHH", int(a.tpid, 0), int(outer), 0x8100, int(inner))
    send_frame(a.iface, bytes.fromhex(a.dst_mac.replace(":", "")) + chaddr + tags + b"\x08\x00" + ip)


def send_udp(family, src, dst, port, data):
    s = socket.socket(family, socket.SOCK_DGRAM)
    if src:
        s.bind((src, 0))
    s.sendto(data, (dst, port))


def cmd_reply4(a):
    opts = b"" if a.no_relay_info else option82(a.circuit.encode(), b"100.200")
    msg = dhcp4(2, 0x7A11C0DE, bytes.fromhex("02aa00000001"), 2, giaddr=a.giaddr,
                yiaddr=a.yiaddr, options=bytes([54, 4]) + socket.inet_aton(a.server) + opts)
    send_udp(socket.AF_INET, a.src, a.dst, 67, msg)


def opt6(code, value):
    return struct.pack("!HH", code, len(value)) + value


def cmd_relayreply6(a):
    inner = bytes([7]) + b"\x12\x34\x56" + opt6(1, b"\x00\x03\x00\x01\x02\xaa\x00\x00\x00\x01")
    msg = (bytes([13, 0]) + ipaddress.IPv6Address(a.linkaddr).packed
           + ipaddress.IPv6Address(a.peer).packed
           + (opt6(18, a.circuit.encode()) if a.circuit else b"") + opt6(9, inner))
    send_udp(socket.AF_INET6, a.src, a.dst, 547, msg)


def cmd_probe4(a):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 67))
    s.settimeout(5)
    xid = 0x7A110001
    msg = dhcp4(1, xid, bytes.fromhex("02aa00000042"), 1, giaddr=a.giaddr,
                options=option82(a.circuit.encode(), a.remote.encode()))
    s.sendto(msg, (a.server, 67))
    while True:
        try:
            data, frm = s.recvfrom(4096)
        except socket.timeout:
            print("no answer", file=sys.stderr)
            sys.exit(1)
        if len(data) > 240 and struct.unpack("!I", data[4:8])[0] == xid:
            print("OFFER from=%s yiaddr=%s giaddr=%s" % (
                frm[0], socket.inet_ntoa(data[16:20]), socket.inet_ntoa(data[24:28])))
            return


def parse_opts6(data):
    out = []
    while len(data) >= 4:
        code, ln = struct.unpack("!HH", data[:4])
        out.append((code, data[4:4 + ln]))
        data = data[4 + ln:]
    return out


def cmd_probe6(a):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", 547))
    s.settimeout(5)
    duid = b"\x00\x03\x00\x01\x02\xaa\x00\x00\x00\x42"
    solicit = (bytes([1]) + b"\xab\xcd\xef" + opt6(1, duid) + opt6(8, b"\0\0")
               + opt6(3, struct.pack("!III", 1, 0, 0)) + opt6(25, struct.pack("!III", 2, 0, 0)))
    fwd = (bytes([12, 0]) + ipaddress.IPv6Address(a.linkaddr).packed
           + ipaddress.IPv6Address("fe80::aa:ff:fe00:42").packed
           + opt6(9, solicit) + opt6(18, a.interface_id.encode()))
    s.sendto(fwd, (a.server, 547))
    try:
        data, frm = s.recvfrom(4096)
    except socket.timeout:
        print("no answer", file=sys.stderr)
        sys.exit(1)
    if data[0] != 13:
        print("not a Relay-Reply: type %d" % data[0], file=sys.stderr)
        sys.exit(1)
    found = []
    for code, val in parse_opts6(data[34:]):
        if code == 18:
            found.append("interface-id=%s" % val.decode(errors="replace"))
        if code != 9:
            continue
        found.append("inner-type=%d" % val[0])
        for c, v in parse_opts6(val[4:]):
            if c in (3, 25):
                for sc, sv in parse_opts6(v[12:]):
                    if sc == 5:
                        found.append("address=%s" % ipaddress.IPv6Address(sv[:16]))
                    if sc == 26:
                        found.append("prefix=%s/%d" % (ipaddress.IPv6Address(sv[9:25]), sv[8]))
    print("RELAY-REPL from=%s %s" % (frm[0], " ".join(found)))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("frame4")
    f.add_argument("iface")
    f.add_argument("vlan")
    f.add_argument("--tpid", default="0x8100")
    f.add_argument("--payload-len", type=int, default=100)
    rl = sub.add_parser("release4")
    rl.add_argument("iface")
    rl.add_argument("ciaddr")
    rl.add_argument("chaddr")
    rl.add_argument("--vlan")
    rl.add_argument("--tpid", default="0x8100")
    rl.add_argument("--server", default="10.99.0.1")
    rl.add_argument("--dst-mac", default="02:7a:00:00:00:01")
    r = sub.add_parser("reply4")
    r.add_argument("dst")
    r.add_argument("--circuit", default="lab/eth1/custs.100.200")
    r.add_argument("--no-relay-info", action="store_true")
    r.add_argument("--src")
    r.add_argument("--server", default="10.99.0.1")
    r.add_argument("--giaddr", default="10.100.0.1")
    r.add_argument("--yiaddr", default="10.100.0.250")
    r6 = sub.add_parser("relayreply6")
    r6.add_argument("dst")
    r6.add_argument("--circuit", default="lab/eth1/custs.100.200")
    r6.add_argument("--src")
    r6.add_argument("--linkaddr", default="2001:db8:100::1")
    r6.add_argument("--peer", default="fe80::aa:ff:fe00:1")
    q = sub.add_parser("probe4")
    for n in ("server", "giaddr", "circuit", "remote"):
        q.add_argument(n)
    q6 = sub.add_parser("probe6")
    for n in ("server", "linkaddr", "interface_id"):
        q6.add_argument(n)
    a = p.parse_args()
    {"frame4": cmd_frame4, "release4": cmd_release4, "reply4": cmd_reply4, "relayreply6": cmd_relayreply6,
     "probe4": cmd_probe4, "probe6": cmd_probe6}[a.cmd](a)


if __name__ == "__main__":
    main()
