#!/usr/bin/env bash
# Bounded fuzzing of the channel codec's decoders, the tunnel engine's readers of outside input
# and the tunnel's configuration reader with libFuzzer (clang, AddressSanitizer).
# FUZZ_SECONDS (default 60) limits each of the first two runs, the configuration reader gets a
# third of it; exits non-zero when a fuzzer finds a crash.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$here/build/fuzz"
seconds="${FUZZ_SECONDS:-60}"
mkdir -p "$out/corpus"

src="$here/plugin_host"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$src/include" \
  "$src/fuzz/codec_fuzzer.cpp" "$src/src/codec.cpp" "$src/src/value.cpp" \
  -o "$out/codec_fuzzer"

# A few valid messages as seeds: a call, a reply, nested values.
printf '\x06\x0csetProxyInfo\x0c\x02\x06\x04host\x06\x09127.0.0.1\x06\x04port\x03\x38\x04\x00\x00' > "$out/corpus/seed_call"
printf '\x00\x0c\x01\x06\x05a.exe\x08\x02\x01\x00\x00\x00\x02\x00\x00\x00' > "$out/corpus/seed_reply"
printf '\x01\x06\x0anot_loaded\x00\x0b\x01\x0b\x00' > "$out/corpus/seed_error"

cd "$out"
"$out/codec_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 "$out/corpus" \
  2>&1 | tail -n 15
status=${PIPESTATUS[0]}

# The tunnel engine's readers of outside input: packets, DNS, the SOCKS5 server's answers.
engine="$here/orvo_plugin/engine"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$engine" -I "$here/orvo_plugin/src" -I "$here/socks5" \
  "$engine/fuzz/engine_fuzzer.cpp" "$engine/packet.cpp" "$engine/dns.cpp" "$engine/socks_udp.cpp" "$here/socks5/socks5_handshake.cpp" \
  -o "$out/engine_fuzzer"
mkdir -p "$out/engine_corpus"
# Seeds: a TCP SYN, a DNS query for an A record, a SOCKS5 server that accepts.
printf '\x00\x45\x00\x00\x28\x00\x00\x40\x00\x40\x06\x00\x00\x0a\x00\x00\x01\x01\x01\x01\x01\x9c\x40\x01\xbb\x00\x00\x00\x01\x00\x00\x00\x00\x50\x02\xff\xff\x00\x00\x00\x00' > "$out/engine_corpus/seed_syn"
printf '\x01\xbe\xef\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x03www\x07example\x03com\x00\x00\x01\x00\x01' > "$out/engine_corpus/seed_dns"
printf '\x03\x05\x02\x01\x00\x05\x00\x00\x01\x0a\x00\x00\x01\x30\x39' > "$out/engine_corpus/seed_socks"
"$out/engine_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 "$out/engine_corpus" \
  2>&1 | tail -n 15
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1

# The tunnel's configuration file, which the privileged helper reads from any local user: a
# small reader, so a third of the time.
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$engine" -I "$here/orvo_plugin/src" \
  "$engine/fuzz/config_fuzzer.cpp" "$here/orvo_plugin/src/tunnel_config.cpp" "$engine/engine_config.cpp" "$engine/packet.cpp" \
  -o "$out/config_fuzzer"
mkdir -p "$out/config_corpus"
# Seed: the file as the client writes it.
printf '[Env]\nDATAGRAM_BUFFER_SIZE=4\n[General]\nloglevel = error\nalways-fake-ip = *\ndns-server=8.8.8.8\ntun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400\n[Proxy]\nDirect = direct\nSocks = socks,203.0.113.7,1080,username = u,password = p,udp-over-tcp = false\n[Rule]\nIP-CIDR,10.1.0.0/16,Direct\nDOMAIN-KEYWORD,example,Direct\nFINAL, Socks\n' \
  > "$out/config_corpus/seed_client"
printf '"[General]"\n"[Proxy]"\n"[Rule]"\n"tun = "\n"Mirel Manager"\n"socks"\n"direct"\n"FINAL"\n"IP-CIDR"\n"255.255.255."\n"10.0.0."\n' \
  > "$out/config.dict"
"$out/config_fuzzer" -max_total_time="$(( (seconds + 2) / 3 ))" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -dict="$out/config.dict" "$out/config_corpus" 2>&1 | tail -n 15
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
exit "$status"
