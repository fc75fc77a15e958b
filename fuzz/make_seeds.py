#!/usr/bin/env python3
"""Writes the starting corpora of the fuzz targets: make_seeds.py OUTDIR.

OUTDIR/<target>/ gets a few small, valid inputs, so that the fuzzer starts
from messages that get deep into each parser rather than from noise:
  packet  a QinQ-tagged DHCPv4 DISCOVER frame and a DHCPv6 SOLICIT frame
  dhcpv4  a DISCOVER, and an OFFER that carries relay agent information
  dhcpv6  a SOLICIT, and a Relay-Reply holding an ADVERTISE with an IA_NA
  config  the example configuration and a minimal one
  server  a DHCPACK, a DHCPNAK and a Relay-Reply granting an address and a
          prefix, each after the byte that sets up the fakes
and OUTDIR/config.dict, the configuration's keys and words for afl-fuzz -x
(yaml-cpp is not instrumented, so the fuzzer cannot learn them itself).
"""
import os
import shutil
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLIENT_MAC = bytes.fromhex("020000aabbcc")


def dhcpv4(op, msg_type, options=b"", giaddr=b"\0\0\0\0", yiaddr=b"\0\0\0\0"):
    header = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", op, 1, 6, 0, 0x12345678, 0, 0x8000,
                         b"\0" * 4, yiaddr, b"\0" * 4, giaddr, CLIENT_MAC + b"\0" * 10,
                         b"", b"")
    opts = bytes([53, 1, msg_type]) + options + b"\xff"
    return header + bytes.fromhex("63825363") + opts  # RFC 2131 magic cookie


def dhcpv6_option(code, value):
    return struct.pack("!HH", code, len(value)) + value


DUID = struct.pack("!HH", 3, 1) + CLIENT_MAC  # DUID-LL


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def qinq(ethertype, payload, outer=100, inner=10):
    return (b"\xff" * 6 + CLIENT_MAC + struct.pack("!HHHHH", 0x88A8, outer, 0x8100, inner, ethertype)
            + payload)


def udp(sport, dport, payload):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def ipv4_udp_frame(payload):
    datagram = udp(68, 67, payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(datagram), 0, 0, 64, 17, 0,
                     b"\0" * 4, b"\xff" * 4)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return qinq(0x0800, ip + datagram)


def ipv6_udp_frame(payload):
    datagram = udp(546, 547, payload)
    src = bytes.fromhex("fe80000000000000") + bytes.fromhex("0000ffaabbcc0000")
    dst = bytes.fromhex("ff020000000000000000000000010002")
    ip = struct.pack("!IHBB16s16s", 0x60000000, len(datagram), 17, 1, src, dst)
    return qinq(0x86DD, ip + datagram)


def seeds():
    discover = dhcpv4(1, 1, bytes([55, 3, 1, 3, 6]))
    relay_info = bytes([82, 12, 1, 4]) + b"c100" + bytes([2, 6]) + CLIENT_MAC
    offer = dhcpv4(2, 2, bytes([54, 4, 10, 99, 0, 1, 51, 4, 0, 0, 14, 16]) + relay_info,
                   giaddr=bytes([10, 100, 0, 1]), yiaddr=bytes([10, 100, 0, 50]))

    solicit = bytes([1, 0xAB, 0xCD, 0xEF]) + dhcpv6_option(1, DUID) + dhcpv6_option(
        3, struct.pack("!III", 1, 0, 0)) + dhcpv6_option(8, b"\0\0")
    ia_addr = dhcpv6_option(5, bytes.fromhex("20010db8000100000000000000000050")
                            + struct.pack("!II", 3600, 7200))
    advertise = bytes([2, 0xAB, 0xCD, 0xEF]) + dhcpv6_option(1, DUID) + dhcpv6_option(
        2, DUID) + dhcpv6_option(3, struct.pack("!III", 1, 1800, 2880) + ia_addr)
    link = bytes.fromhex("20010db8000100000000000000000001")
    peer = bytes.fromhex("fe800000000000000000ffaabbcc0000")
    relay_reply = bytes([13, 0]) + link + peer + dhcpv6_option(18, b"site.c100.10") + \
        dhcpv6_option(79, struct.pack("!H", 1) + CLIENT_MAC) + dhcpv6_option(9, advertise)

    # server: a first byte for the fakes (bit 0: DHCPv6), then a server's
    # datagram as the relay wrote its relay information.
    circuit = b"site1/eth1/custs.100.200"
    ack = dhcpv4(2, 5, bytes([51, 4, 0, 0, 14, 16, 82, 2 + len(circuit), 1, len(circuit)]) + circuit,
                 giaddr=bytes([10, 1, 0, 1]), yiaddr=bytes([10, 1, 2, 3]))
    nak = dhcpv4(2, 6, bytes([82, 11, 1, 9]) + b"custs.100")
    ia_prefix = dhcpv6_option(26, struct.pack("!IIB", 1800, 3600, 40)
                              + bytes.fromhex("20010db8120000000000000000000000"))
    reply = bytes([7, 0xAB, 0xCD, 0xEF]) + dhcpv6_option(1, DUID) + dhcpv6_option(
        3, struct.pack("!III", 1, 1800, 2880) + ia_addr) + dhcpv6_option(
        25, struct.pack("!III", 2, 1800, 2880) + ia_prefix)
    server_reply = bytes([13, 0]) + link + peer + dhcpv6_option(18, circuit) + \
        dhcpv6_option(79, struct.pack("!H", 1) + CLIENT_MAC) + dhcpv6_option(9, reply)

    minimal = b"server_ip: 10.0.0.1\nmac: 02:00:00:00:00:01\n"
    with open(os.path.join(ROOT, "dist", "tallowgate.example.yaml"), "rb") as f:
        example = f.read()
    return {
        "packet": {"discover_qinq.bin": ipv4_udp_frame(discover),
                   "solicit_qinq.bin": ipv6_udp_frame(solicit)},
        "dhcpv4": {"discover.bin": discover, "offer_relay_info.bin": offer},
        "dhcpv6": {"solicit.bin": solicit, "relay_reply.bin": relay_reply},
        "config": {"example.yaml": example, "minimal.yaml": minimal},
        "server": {"ack.bin": b"\x00" + ack, "nak_legacy.bin": b"\x00" + nak,
                   "relay_reply.bin": b"\x01" + server_reply},
    }


CONFIG_WORDS = """server_ip server_ipv6 mac giaddr_map giaddr_map_v6 vlan_range outer_vlan_range
    custs. downstream_interfaces cust_if_mtu cust_client_if_mtu http_server_port site_id debug
    level categories format timestamps json text file_locations true false null yes no on off ~
    : - [ ] { } , & * ! << ? | > --- ... 10.0.0.1 2001:db8::1 fe80::1%eth0 02:00:00:00:00:01
    0200.5e10.0001 65535 4294967296""".split()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py OUTDIR")
    for target, files in seeds().items():
        d = os.path.join(sys.argv[1], target)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
    with open(os.path.join(sys.argv[1], "config.dict"), "w") as f:
        for i, word in enumerate(CONFIG_WORDS):
            escaped = word.replace("\\", "\\\\").replace('"', '\\"')
            f.write('w%d="%s"\n' % (i, escaped))


if __name__ == "__main__":
    main()
