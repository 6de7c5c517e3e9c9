#!/usr/bin/env bash
# Removes what deploy/agent/install-linux.sh installed: the service, its
# unit and the drop-ins kavri wrote (the installer's flags, kavri
# autostart's), the programs, and the files that the list install-files
# beside this script names (the installed one: its copy in
# /usr/local/share/kavri): the upgrade helper's units, the polkit rule, the
# wrappers kavri-up and kavri-down. Drop-ins of the operator's own
# (systemctl edit kavri-agent) and the operator's own wrappers that the
# installer or an upgrade kept as kavri-up.bak and kavri-down.bak stay. The
# download directories that killed upgrades left (kavri-upgrade-<number> in
# /tmp and in $TMPDIR) go, with or without --purge. The agent's state
# (/var/lib/kavri-agent: keys, login, logs) stays unless --purge is given,
# and with it the user and group "kavri" that own it and this script, so
# that no other user can ever get their id and read the keys, and so that a
# later --purge or a reinstall finds them (an upgrade the agent asked for
# goes, so that a reinstall does not act on it). With --purge all of it
# goes, the operator's drop-ins too, once every process of the user "kavri"
# has ended.
#
# The device stays registered at the coordination server after a --purge,
# and a later install registers a new one beside it: run
# `kavri logout --purge` first, while the agent runs, to remove it there.
#
#   /usr/local/share/kavri/uninstall-linux.sh [--purge]
set -euo pipefail

prog=uninstall-linux.sh
# This script's directory; none when bash reads it from its input.
here=""
if [ -f "$0" ]; then here="$(cd "$(dirname "$0")" && pwd)"; fi
purge=0
for a in "$@"; do
  case "$a" in
    --purge) purge=1 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "uninstall-linux.sh: unknown argument: $a" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "uninstall-linux.sh: run as root" >&2; exit 1; }

# The list of the install's files ($1, install-files): a line
# "NAME DESTINATION MODE KIND" each, as written out on standard output;
# comments and blank lines left out. Fails, naming the line, on one that is
# not of that form (a plain file name, an absolute path without "//", "."
# or ".." steps, four octal digits, and "unit", "file" or "wrapper") or
# that gives a name or a place a second time; so does a list of no file.
read_install_files() { # list
  local name dest mode kind rest re_name='^[A-Za-z0-9_][A-Za-z0-9._-]*$' re_dest='^/[A-Za-z0-9._/-]+$' \
    re_mode='^0[0-7]{3}$' re_kind='^(unit|file|wrapper)$' re_step='//|/\.\.?(/|$)|/$' n=0
  local -A seen=()
  [ -f "$1" ] || { echo "$prog: missing $1" >&2; return 1; }
  while read -r name dest mode kind rest || [ -n "$name" ]; do
    case "$name" in "" | "#"*) continue ;; esac
    if [ -n "$rest" ] || ! [[ "$name" =~ $re_name && "$dest" =~ $re_dest && "$mode" =~ $re_mode &&
      "$kind" =~ $re_kind ]] || [[ "$dest" =~ $re_step ]] || [ -n "${seen[n/$name]:-}${seen[d$dest]:-}" ]; then
      echo "$prog: $1: not NAME DESTINATION MODE KIND, or given twice: $name $dest $mode $kind${rest:+ $rest}" >&2
      return 1
    fi
    seen[n/$name]=1 seen[d$dest]=1 n=$((n + 1))
    printf '%s %s %s %s\n' "$name" "$dest" "$mode" "$kind"
  done <"$1"
  [ "$n" -gt 0 ] || { echo "$prog: $1 lists no file" >&2; return 1; }
}

# What a killed run staged beside the given files (NAME.new.PID, and
# NAME.old.PID of a put-back): those of a run whose process is gone.
remove_left_staged() { # path...
  local f left pid
  for f in "$@"; do
    for left in "$f".new.[0-9]* "$f".old.[0-9]*; do
      pid="${left##*.}"
      { [ -e "$left" ] || [ -L "$left" ]; } && [[ "$pid" =~ ^[0-9]+$ ]] && [ "$pid" != "$$" ] &&
        [ ! -e "/proc/$pid" ] || continue
      rm -f -- "$left"
    done
  done
}

# The install's files, from the list beside this script, else from the
# installed one. An install that an older release's upgrade left without
# the list (its agent's first start on the new release mends that) keeps
# those files, and the operator is told.
share=/usr/local/share/kavri
install_list=""
for list in ${here:+"$here/install-files"} "$share/install-files"; do
  if [ -f "$list" ]; then
    install_list="$(read_install_files "$list")" || exit 1
    break
  fi
done
install_dests=() later_dests=() wrapper_dests=()
if [ -z "$install_list" ]; then
  echo "$prog: no list of the install's files (install-files) beside this script or in $share:" \
    "the files it would name (the upgrade helper's units, the polkit rule, kavri-up, kavri-down) stay" >&2
else
  while read -r name dest mode kind; do
    # The files beside the uninstaller (the list itself) stay while it
    # stays, so that a later --purge still reads them.
    case "$dest" in "$share"/*) later_dests+=("$dest") ;; *) install_dests+=("$dest") ;; esac
    if [ "$kind" = wrapper ]; then wrapper_dests+=("$dest.bak"); fi
  done <<<"$install_list"
fi
# The service user, who owns the agent's state directory.
agent_user=kavri

# A command as the service user, whose processes are a stranger's: in a
# session of its own, so that it has no terminal of root's to control, with
# standard input from /dev/null and a clean environment. Its standard output
# and error go to files of root's that it holds only open, so that root
# waits for no pipe that a process of the user keeps open; then at most
# $2 bytes of its output are passed on, and its error as printable text.
# It and what it started end $1 seconds on (SIGTERM to its process group,
# SIGKILL 5 s later).
#   as_agent_user SECONDS MAX-OUTPUT-BYTES COMMAND [ARGUMENT...]
as_agent_user() {
  local secs="$1" max="$2" tmp out err rc=0
  shift 2
  tmp="$(mktemp -d)" || return 1
  exec {out}>"$tmp/out" {err}>"$tmp/err"
  (cd / && exec setsid -w timeout -k 5 "$secs" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    setpriv --reuid="$agent_user" --regid="$agent_user" --clear-groups -- "$@" \
    </dev/null >&"$out" 2>&"$err" {out}>&- {err}>&-) || rc=$?
  exec {out}>&- {err}>&-
  [ "$max" -eq 0 ] || head -c "$max" "$tmp/out"
  [ ! -s "$tmp/err" ] || LC_ALL=C tr -cd '[:print:]\n' <"$tmp/err" >&2
  rm -rf "$tmp"
  return "$rc"
}

# A file of the agent's state directory, read as the service user that
# owns that directory (what lies there is a stranger's input: root opens no
# name there, which a swap between a check and an open could turn into a
# link to a FIFO or a device only root may open): only a regular file that
# is no symbolic link, owned by that user and of at most $2 bytes, checked
# through the descriptor opened; its text on standard output. Fails for
# anything else, silently for a missing file, and after 10 s for a file
# that does not open (a FIFO of the user's put in its place).
#   read_agent_file PATH MAX-BYTES
read_agent_file() {
  local rc=0
  id -u "$agent_user" >/dev/null 2>&1 || return 1
  as_agent_user 10 "$2" bash -c '
    path=$1 max=$2
    [ -e "$path" ] || [ -L "$path" ] || exit 1
    no() { echo "uninstall-linux.sh: not reading $path: $1" >&2; exit 1; }
    if [ ! -f "$path" ] || [ -L "$path" ]; then no "not a regular file"; fi
    exec 3<"$path" || exit 1
    IFS="|" read -r type uid size <<<"$(stat -L -c "%F|%u|%s" /dev/fd/3)"
    case "$type" in "regular file" | "regular empty file") ;; *) no "not a regular file" ;; esac
    [ "$uid" = "$(id -u)" ] || no "owned by uid $uid, not by the service user"
    [ "$size" -le "$max" ] || no "over $max bytes"
    head -c "$max" <&3 | tr -d "\000"
  ' read_agent_file "$1" "$2" || rc=$?
  case "$rc" in 124 | 137) echo "uninstall-linux.sh: not reading $1: it was not read within 10 s" >&2 ;; esac
  return "$rc"
}

# Replaces a file of the agent's state directory with the text $2, as the
# service user and atomically (a temporary file beside it, renamed over
# it), within 10 s: a FIFO put at the temporary name ends the write there.
# The file keeps its previous text when the write does not go through.
# A FIFO put at the temporary name after the text went in goes to the
# file's name with the rename, and the write ends with status 0: that is
# meant. The directory is the service user's, who can put anything at the
# file's name at any time; the write promises only that root never opens
# what lies there and never waits on it (read_agent_file refuses a FIFO
# without opening it).
#   write_agent_file PATH TEXT
write_agent_file() {
  as_agent_user 10 0 sh -c 'umask 077; t=$(mktemp "$1.XXXXXX") && printf "%s" "$2" >"$t" && mv -f "$t" "$1"' \
    sh "$1" "$2"
}

# Whether a state file of the agent holds an access or refresh token.
state_holds_token() {
  local text
  text="$(read_agent_file "$1" $((16 << 20)))" || return 1
  grep -Eq '^ *"(token|refreshToken)": *"[^"]' <<<"$text"
}

# Whether the agent's state holds a login: the "active" pointer names an
# account whose state (profiles/ACCOUNT/state.json, found by listing the
# directory: no path is made from what a file says) holds a token, or the
# state of the older single-account layout holds one.
state_holds_login() {
  local base=/var/lib/kavri-agent active dir
  if state_holds_token "$base/state.json"; then return 0; fi
  active="$(read_agent_file "$base/active" 4096)" || return 1
  active="${active%$'\n'}"
  [ -n "$active" ] || return 1
  for dir in "$base"/profiles/*; do
    if [ "${dir##*/}" = "$active" ] && [ -d "$dir" ] && [ ! -L "$dir" ] && state_holds_token "$dir/state.json"; then
      return 0
    fi
  done
  return 1
}

if [ "$purge" -eq 1 ] && state_holds_login; then
  echo "uninstall-linux.sh: the device stays registered at the coordination server;" \
    "to remove it there, run \`kavri logout --purge\` before uninstall-linux.sh --purge" >&2
fi

# Whether a line "setting original written" of the agent's record of
# kernel settings names exactly a setting the agent changes, with the
# change it makes: the rule beside kSysctlRecordName in
# internal/forward/linux.h, which the agent applies too (both are tested
# with internal/forward/testdata/sysctl_record_lines.txt).
# net/ipv4/ip_forward and net/ipv6/conf/all/forwarding with 1 written over
# 0 or 2; net/ipv4/conf/<iface>/rp_filter with 2 written over 0 or 1, for a
# name Linux takes for an interface (1 to 15 bytes, not ".", "..", "all" or
# "default", no "/", ":" or white space); in that form only (a file under
# /proc/sys). A put-back by this rule never switches forwarding on, nor
# makes reverse-path filtering strict or off over another value than 2.
recordable_setting() {
  local LC_ALL=C iface
  [[ "$2" == [012] && "$2" != "$3" ]] || return 1
  case "$1" in
    net/ipv4/ip_forward | net/ipv6/conf/all/forwarding) [[ "$3" == 1 ]] ;;
    net/ipv4/conf/*/rp_filter)
      iface=${1#net/ipv4/conf/}
      iface=${iface%/rp_filter}
      [[ "$3" == 2 && ${#iface} -ge 1 && ${#iface} -le 15 && "$iface" != . && "$iface" != .. &&
        "$iface" != all && "$iface" != default && "$iface" != *[/:[:space:]]* ]]
      ;;
    *) return 1 ;;
  esac
}

# The lines of the record on standard input that recordable_setting takes,
# each as "setting original written"; the others are left out.
recorded_settings() {
  local key orig wrote rest
  while read -r key orig wrote rest; do
    if [ -z "$rest" ] && recordable_setting "$key" "$orig" "$wrote"; then
      printf '%s %s %s\n' "$key" "$orig" "$wrote"
    fi
  done
}

# What an agent killed before its stop (so that it never put things back)
# leaves on the host: the kernel settings it changed, as its record in the
# state directory lists them (each goes back only while it still holds the
# value the agent wrote; a record over 64 KiB is left alone, as the agent
# leaves it, and lines that could not be put back stay in it), its
# packet-filter chains with the jumps to them (IPv4 and IPv6), and its
# routes that outlive the tunnel (those of routing protocol 107). After a
# clean stop none of it is there.
undo_killed_agent() {
  local record=/var/lib/kavri-agent/sysctl-originals text key orig wrote now kept="" spec table parent chain prog
  if text="$(read_agent_file "$record" $((64 << 10)))"; then
    while read -r key orig wrote; do
      { read -r now <"/proc/sys/$key"; } 2>/dev/null || continue
      [ "$now" = "$wrote" ] || continue
      if { printf '%s\n' "$orig" >"/proc/sys/$key"; } 2>/dev/null; then
        echo "put back $key=$orig (a killed kavri-agent had set $wrote)"
      else
        echo "uninstall-linux.sh: could not put back $key=$orig" >&2
        kept+="$key $orig $wrote"$'\n'
      fi
    done < <(recorded_settings <<<"$text")
    if [ -z "$kept" ]; then
      rm -f "$record"
    elif ! write_agent_file "$record" "$kept"; then
      echo "uninstall-linux.sh: could not keep in $record what was not put back" >&2
    fi
  fi
  for prog in iptables ip6tables; do
    command -v "$prog" >/dev/null 2>&1 || continue
    for spec in filter:FORWARD:KAVRI_FWD nat:POSTROUTING:KAVRI_NAT filter:FORWARD:KAVRI_EXIT_FWD \
      nat:POSTROUTING:KAVRI_EXIT_NAT mangle:FORWARD:KAVRI_EXIT_MANGLE; do
      IFS=: read -r table parent chain <<<"$spec"
      "$prog" -t "$table" -S "$chain" >/dev/null 2>&1 || continue
      while "$prog" -t "$table" -D "$parent" -j "$chain" >/dev/null 2>&1; do :; done
      "$prog" -t "$table" -F "$chain" >/dev/null 2>&1 || true
      "$prog" -t "$table" -X "$chain" >/dev/null 2>&1 || true
    done
  done
  if command -v ip >/dev/null 2>&1; then
    ip route flush proto 107 >/dev/null 2>&1 || true
    ip -6 route flush proto 107 >/dev/null 2>&1 || true
  fi
}

# The service user's processes end before their files go: one that still
# runs keeps writing and renaming in the state directory while it is
# removed ("Directory not empty"), and userdel refuses a user whose
# processes run. A kill of every process as that user (kill -1) reaches all
# of them at once, and none forks past it; a few rounds for the ones that
# are still ending. Named when some are left.
end_agent_user_processes() {
  local round
  id -u "$agent_user" >/dev/null 2>&1 || return 0
  for round in 1 2 3 4 5 6 7 8 9 10; do
    pgrep -U "$agent_user" >/dev/null || return 0
    as_agent_user 10 0 kill -9 -1 2>/dev/null || true
    pgrep -U "$agent_user" >/dev/null || return 0
    sleep "0.$round"
  done
  echo "uninstall-linux.sh: processes of the user $agent_user still run: $(pgrep -U "$agent_user" | tr "\n" " ")" >&2
}

# The download directories of upgrades that were killed
# (kavri-upgrade-<number>, each made by a run while it holds the upgrade
# lock and removed by it before it lets go), in /tmp and in $TMPDIR: once
# this run holds the lock (10 s at most), the runs that made them are gone.
# Only directories of root's right there are removed, never what a link
# leads to, and nothing in them is followed.
remove_download_dirs() {
  local lock=/var/run/kavri-upgrade.lock fd dir tmp
  exec {fd}>>"$lock" || return 0
  if ! flock -w 10 "$fd"; then
    echo "$prog: an upgrade is running (lock $lock): its download directories stay" >&2
    exec {fd}>&-
    return 0
  fi
  for tmp in /tmp ${TMPDIR:+"$TMPDIR"}; do
    [ -d "$tmp" ] || continue
    while IFS= read -r -d '' dir; do
      rm -rf --one-file-system -- "$dir"
    done < <(find "$tmp" -mindepth 1 -maxdepth 1 -regextype posix-extended -regex '.*/kavri-upgrade-[0-9]+' \
      -type d -user 0 -print0 2>/dev/null)
  done
  exec {fd}>&-
}

if [ -d /run/systemd/system ]; then
  systemctl disable --now kavri-agent-upgrade.path kavri-agent.service >/dev/null 2>&1 || true
  systemctl stop kavri-agent-upgrade.service >/dev/null 2>&1 || true
fi
# Only once no agent runs: a running one still owns what it set up.
if [ ! -d /run/systemd/system ] || ! systemctl is-active --quiet kavri-agent.service; then
  undo_killed_agent
fi
# What a killed install staged beside these files.
remove_left_staged /usr/local/bin/kavri-agent /usr/local/bin/kavri /usr/local/share/kavri/uninstall-linux.sh \
  /usr/local/share/kavri/coord-ca.crt /etc/systemd/system/kavri-agent.service \
  /etc/systemd/system/kavri-agent.service.d/10-install-flags.conf ${install_dests[@]+"${install_dests[@]}"} \
  ${later_dests[@]+"${later_dests[@]}"} ${wrapper_dests[@]+"${wrapper_dests[@]}"}
remove_download_dirs
rm -f /etc/systemd/system/kavri-agent.service /etc/systemd/system/kavri-agent.service.bak \
  ${install_dests[@]+"${install_dests[@]}"}
rm -f /etc/systemd/system/kavri-agent.service.d/10-install-flags.conf \
  /etc/systemd/system/kavri-agent.service.d/20-autostart.conf
if [ "$purge" -eq 1 ]; then
  rm -rf /etc/systemd/system/kavri-agent.service.d
else
  rmdir /etc/systemd/system/kavri-agent.service.d 2>/dev/null || true
fi
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl reset-failed kavri-agent.service kavri-agent-upgrade.service >/dev/null 2>&1 || true
fi
rm -f /usr/local/bin/kavri-agent /usr/local/bin/kavri /usr/local/bin/kavri-agent.bak /usr/local/bin/kavri.bak
rm -f /usr/local/share/kavri/coord-ca.crt /usr/local/share/kavri/coord-ca.crt.backfill-by-upgrade
if [ "$purge" -eq 1 ]; then
  end_agent_user_processes
  rm -rf /var/lib/kavri-agent
else
  # A request of the agent for an upgrade goes with the helper that would
  # serve it; a later install must not act on it.
  rm -f /var/lib/kavri-agent/upgrade.request
fi
if [ -e /var/lib/kavri-agent ]; then
  echo "kavri-agent removed; its state stays in /var/lib/kavri-agent, owned by the user kavri, which stays too" \
    "(remove both with: /usr/local/share/kavri/uninstall-linux.sh --purge)"
  exit 0
fi
rm -f /usr/local/share/kavri/uninstall-linux.sh ${later_dests[@]+"${later_dests[@]}"}
rmdir /usr/local/share/kavri 2>/dev/null || true
if getent passwd kavri >/dev/null; then userdel kavri; fi
if getent group kavri >/dev/null; then groupdel kavri; fi
echo "kavri-agent removed$([ "$purge" -eq 1 ] && echo ", with its state" || true)"
