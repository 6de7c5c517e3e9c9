#!/usr/bin/env bash
# Installs the kavri agent as a systemd service on a Linux host.
#
#   deploy/agent/install-linux.sh --coord URL [--coord-ca FILE] [--from DIR] [--no-start] [--force] [-- AGENT-FLAG...]
#
# --coord     the coordination server's URL (required): http:// or https://
#             with a host; several, comma-separated, as the agent takes them
# --coord-ca  a PEM file with the CA that the agent trusts for that server
# --from      where the programs are: a build directory of this tree
#             (cmd/agent/kavri-agent, cmd/cli/kavri), a directory holding
#             kavri-agent and kavri, or release files (agent-linux-amd64,
#             kavri-linux-amd64); default: build/ of this tree
# --no-start  install and enable, but do not start the agent now
# --force     replace an installed version that is newer than this one
# --          the rest are flags of kavri-agent for this host's role, such as
#             --stun=HOST:PORT --magic-dns --accept-routes. They go into the
#             drop-in kavri-agent.service.d/10-install-flags.conf, which
#             upgrades keep. Without "--" the drop-in of an earlier run
#             stays; "--" alone removes it.
#
# What it makes: the system user and group "kavri"; /usr/local/bin/kavri-agent
# and /usr/local/bin/kavri; the unit kavri-agent.service rendered for the
# coordination server; /usr/local/share/kavri/uninstall-linux.sh, which
# removes all of it again; and the files that install-files beside this
# script lists, each at its place with its mode: the wrappers kavri-up and
# kavri-down beside the programs, the root upgrade service of the non-root
# agent (kavri-agent-upgrade.path and .service), a polkit rule that lets the
# agent's user set DNS servers and domains through systemd-resolved, and
# the list itself, beside the uninstaller, which reads it. A wrapper of the
# operator's own (a regular file at the place of kavri-up or kavri-down
# whose text is not this release's) is kept beside it as kavri-up.bak
# (kavri-down.bak), replacing an earlier one, before it is replaced.
# Missing packages come from apt-get.
#
# Run it again to upgrade in place: every file is rewritten. It says which
# version replaces which, and refuses to go back to an older version
# without --force. Nothing that runs is stopped before the new unit passed
# `systemd-analyze verify` and the new agent accepted the flags it will
# start with, as systemd itself reads them (the new unit is loaded under a
# scratch name in /run, with copies of the service's drop-ins on disk, to
# ask it; the service's own unit is not touched until the stop): the unit's own,
# the installer's and those of every other drop-in, such as the operator's
# override.conf (its self-check with them, as the service's user). The
# unit's search path and names are the manager's; a masked unit, or one
# systemd takes from elsewhere than /etc/systemd/system, is refused before
# anything stops. Files a killed run staged are removed by the next. When a
# later step fails, the new agent not serving its local API within 40 s
# included, the previous programs, unit and files are put back and the
# previous agent is started again. One run at a time, and never beside an
# upgrade: a second run or an upgrade by hand meanwhile is refused; a run
# of the root upgrade service that began before is waited for (16 minutes
# at most), and an upgrade the agent asks for meanwhile starts when the
# run is done.
set -euo pipefail

prog=install-linux.sh
here="$(cd "$(dirname "$0")" && pwd)"
coord="" ca="" from="" start=1 force=0 flags_given=0 flags=()
# An option that takes a value must have one.
needs_value() { # option remaining-argument-count
  [ "$2" -ge 2 ] || { echo "$prog: $1 needs a value" >&2; exit 2; }
}
while [ $# -gt 0 ]; do
  case "$1" in
    --coord) needs_value "$1" $#; coord="$2"; shift 2 ;;
    --coord=*) coord="${1#*=}"; shift ;;
    --coord-ca) needs_value "$1" $#; ca="$2"; shift 2 ;;
    --coord-ca=*) ca="${1#*=}"; shift ;;
    --from) needs_value "$1" $#; from="$2"; shift 2 ;;
    --from=*) from="${1#*=}"; shift ;;
    --no-start) start=0; shift ;;
    --force) force=1; shift ;;
    --) shift; flags_given=1; flags=("$@"); break ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "$prog: unknown argument: $1" >&2; exit 2 ;;
  esac
done

die() { echo "$prog: $*" >&2; exit 1; }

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

# Words among the agent's flags that make it do something else than serve:
# a check or an enrolment and exit, its usage, or the end of its flags
# ("--"), after which it would take no flag at all. Such a word is refused
# wherever it comes from; the installer's check of the flags depends on it.
not_a_service_flag() { # word
  case "$1" in
    -- | -selfcheck | -selfcheck=* | --selfcheck | --selfcheck=* | -enroll-once | -enroll-once=* | --enroll-once | \
      --enroll-once=* | -h | -h=* | --h | --h=* | -help | -help=* | --help | --help=*) return 0 ;;
  esac
  return 1
}

# A URL of the coordination server: http or https, a host, an optional
# port, and only the characters a URL may hold, so nothing in it can quote,
# escape or split the start line of the unit; "%" begins an escape of two
# hexadecimal digits.
url_chars='^[][A-Za-z0-9._~:/?#@!$&()*+;=%-]+$'
bad_escape='%([^0-9A-Fa-f]|.[^0-9A-Fa-f]|.?$)'
name_host='^[A-Za-z0-9._~!$&()*+;=%-]+(:[0-9]{1,5})?$'
ip6_host='^\[[0-9A-Fa-f:.]+\](:[0-9]{1,5})?$'
valid_url() {
  local u="$1" rest authority host
  [[ "$u" =~ $url_chars ]] && ! [[ "$u" =~ $bad_escape ]] || return 1
  case "$u" in http://*) rest="${u#http://}" ;; https://*) rest="${u#https://}" ;; *) return 1 ;; esac
  authority="${rest%%[/?#]*}"
  host="${authority##*@}"
  [[ "$host" =~ $name_host || "$host" =~ $ip6_host ]]
}

# Text for a unit file: systemd reads "%" as a specifier and "$" as a
# variable, each doubled stands for itself.
systemd_escape() { local s="${1//%/%%}"; printf '%s' "${s//\$/\$\$}"; }

[ -n "$coord" ] || die "--coord URL is required"
rest="$coord,"
while [ -n "$rest" ]; do
  valid_url "${rest%%,*}" || die "--coord must be an http:// or https:// URL with a host: $coord"
  rest="${rest#*,}"
done
for f in ${flags[@]+"${flags[@]}"}; do
  not_a_service_flag "$f" && die "not a flag for the service (the agent would not serve with it): $f"
  case "$f" in
    "" | *[[:space:][:cntrl:]\"\'\\]*) die "agent flags after -- must be single words without quotes or backslashes: '$f'" ;;
    -coord|-coord=*|--coord|--coord=*|-coord-ca|-coord-ca=*|--coord-ca|--coord-ca=*) die "give the coordination server with --coord and --coord-ca, not after --: $f" ;;
    -socket|-socket=*|--socket|--socket=*|-state-file|-state-file=*|--state-file|--state-file=*) die "the unit sets the agent's socket and state file: $f" ;;
  esac
done
[ "$(id -u)" -eq 0 ] || die "run as root (sudo $0 ...)"
[ -d /run/systemd/system ] || die "systemd is not running on this host"
# One run at a time: two at once would both create the user and each
# stop, replace and roll back the other's files. The lock goes with the
# process.
exec 9>>/run/kavri-install.lock
flock -n 9 || die "another install is running (lock /run/kavri-install.lock); try again when it is done"
# The scratch unit of a check that an earlier run did not get to remove
# (it was killed): never enabled, never started, but not left lying.
rm -rf -- /run/systemd/system/kavricheck[0-9]*.service /run/systemd/system/kavricheck[0-9]*.service.d
# So are the files a killed run staged beside their places, those of the
# list and the copies of wrappers kept beside theirs included.
files="$here"
install_list="$(read_install_files "$files/install-files")" || die "no usable list of the install's files"
install_dests=() wrapper_dests=()
while read -r name dest mode kind; do
  install_dests+=("$dest")
  if [ "$kind" = wrapper ]; then wrapper_dests+=("$dest.bak"); fi
done <<<"$install_list"
remove_left_staged /usr/local/bin/kavri-agent /usr/local/bin/kavri /usr/local/share/kavri/uninstall-linux.sh \
  /usr/local/share/kavri/coord-ca.crt /etc/systemd/system/kavri-agent.service \
  /etc/systemd/system/kavri-agent.service.d/10-install-flags.conf "${install_dests[@]}" \
  ${wrapper_dests[@]+"${wrapper_dests[@]}"}

# The upgrade watch stays stopped while this run works; a request the agent
# writes meanwhile waits for it in the agent's state directory, which the
# stop of the agent leaves alone. The watch starts again when the run ends,
# once the locks are free (finish below; until then this step's own trap).
path_enabled="$(systemctl is-enabled kavri-agent-upgrade.path 2>/dev/null || true)"
path_active="$(systemctl is-active kavri-agent-upgrade.path 2>/dev/null || true)"
watch_again() { # the run's status; returns the status to end with
  local rc="$1"
  exec 8>&- 9>&-
  if [ "$rc" -eq 0 ] || [ "$path_active" = active ]; then
    if ! systemctl start kavri-agent-upgrade.path; then
      echo "$prog: kavri-agent-upgrade.path does not start: the upgrades the server asks for wait until it does" >&2
      [ "$rc" -ne 0 ] || rc=1
    fi
  fi
  return "$rc"
}
trap 'rc=$?; set +e; watch_again "$rc"; exit $?' EXIT
if [ "$path_active" = active ]; then systemctl stop kavri-agent-upgrade.path; fi
# A run of the root upgrade service that the watch started before may have
# removed its request and not yet taken the upgrade lock: taking the lock
# first would fail that upgrade and lose the request. So the run waits for
# it to end, as long as systemd lets it run, and takes the lock after.
upgrade_service_busy() {
  [ -n "$(systemctl list-jobs --no-legend kavri-agent-upgrade.service 2>/dev/null)" ] && return 0
  case "$(systemctl is-active kavri-agent-upgrade.service 2>/dev/null)" in
    activating | active | deactivating | reloading | refreshing) return 0 ;;
  esac
  return 1
}
if upgrade_service_busy; then
  echo "waiting for the running upgrade (kavri-agent-upgrade.service) to end"
  end=$((SECONDS + 960))
  while upgrade_service_busy; do
    [ "$SECONDS" -lt "$end" ] || die "an upgrade is running (kavri-agent-upgrade.service) for 16 minutes; try again when it is done"
    sleep 0.5
  done
fi
# An upgrade (kavri upgrade, the root upgrade service, kavri restart) holds
# this lock while it changes the same programs and unit: the run holds it
# too, until it is done.
upgrade_lock=/var/run/kavri-upgrade.lock
exec 8>>"$upgrade_lock"
flock -n 8 || die "an upgrade is running (lock $upgrade_lock); try again when it is done"
if [ -n "$ca" ]; then
  [ -r "$ca" ] || die "cannot read the CA file $ca"
  grep -q -- "-----BEGIN CERTIFICATE-----" "$ca" || die "$ca holds no PEM certificate"
fi

# The programs.
[ -n "$from" ] || from="$here/../../build"
agent="" tool=""
for cand in "$from/cmd/agent/kavri-agent" "$from/kavri-agent" "$from/agent-linux-amd64"; do
  if [ -f "$cand" ]; then agent="$cand"; break; fi
done
for cand in "$from/cmd/cli/kavri" "$from/kavri" "$from/kavri-linux-amd64"; do
  if [ -f "$cand" ]; then tool="$cand"; break; fi
done
[ -n "$agent" ] || die "no kavri-agent (or agent-linux-amd64) under $from"
[ -n "$tool" ] || die "no kavri (or kavri-linux-amd64) under $from"
for f in kavri-agent.service uninstall-linux.sh; do
  [ -f "$files/$f" ] || die "missing $files/$f"
done
while read -r name dest mode kind; do
  [ -f "$files/$name" ] || die "missing $files/$name"
done <<<"$install_list"

# What the agent needs from the system: its shared libraries, iptables and
# sysctl for subnet routing and exit nodes, polkitd, which answers
# systemd-resolved's questions about the agent's DNS settings, and the public
# CAs for a coordination server whose certificate one of them signed. The
# package lists are brought up to date first: a fresh host may have none.
need=(polkitd iptables procps iproute2 ca-certificates libsodium23 libldns3 libcurl4 libmicrohttpd12 libfmt9 libssl3)
if command -v dpkg-query >/dev/null; then
  missing=()
  for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -q || die "apt-get update failed"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
      die "could not install ${missing[*]}"
  fi
else
  command -v polkitd >/dev/null || [ -x /usr/lib/polkit-1/polkitd ] || die "polkitd is not installed"
  command -v iptables >/dev/null || die "iptables is not installed"
fi
if ldd "$agent" 2>/dev/null | grep -q "not found"; then
  die "$agent misses shared libraries: $(ldd "$agent" | grep "not found" | tr -s ' \t\n' ' ')"
fi

# ---- Staging: everything new is written beside its place and checked;
# nothing that runs is touched yet.

work="$(mktemp -d /tmp/kavri-install.XXXXXX)"
targets=()   # the files this run changes
staged=()    # each one's new content beside it ("" to remove it)
made_dirs=() # directories this run created
made_files=() # files this run created before the change
changing=0   # 1 from the stop of the running agent on
check_loaded=0 # 1 while the new unit lies under a scratch name for the check of its start line
check_dir="" check_name=""
made_user=0 made_group=0 state_existed=0
[ -e /var/lib/kavri-agent ] && state_existed=1
agent_enabled="$(systemctl is-enabled kavri-agent.service 2>/dev/null || true)"
agent_active="$(systemctl is-active kavri-agent.service 2>/dev/null || true)"
was_running=0
case "$agent_active" in active | activating | reloading) was_running=1 ;; esac

make_dir() { # dir mode [owner group]
  [ -d "$1" ] && return 0
  make_dir "$(dirname "$1")" 0755
  install -d -m "$2" ${3:+-o "$3"} ${4:+-g "$4"} "$1"
  made_dirs+=("$1")
}

stage() { # mode from to: the file's new content as to.new.PID
  install -m "$1" "$2" "$3.new.$$"
  targets+=("$3")
  staged+=("$3.new.$$")
}

stage_removal() { # path
  targets+=("$1")
  staged+=("")
}

# Each file of the list, staged from this script's directory; the
# directory of a place made where there is none. A wrapper in place that is
# a regular file with another text than this release's is the operator's
# own: a copy of it is staged too, as the wrapper's NAME.bak (its mode
# kept), so that the change writes both and a rollback puts back both.
stage_install_files() { # list (as read_install_files writes it)
  local name dest mode kind
  while read -r name dest mode kind; do
    make_dir "$(dirname "$dest")" 0755
    if [ "$kind" = wrapper ] && [ -f "$dest" ] && [ ! -L "$dest" ] && ! cmp -s -- "$dest" "$files/$name"; then
      echo "$dest is not this release's: it is kept as $dest.bak"
      stage "$(stat -c %a -- "$dest")" "$dest" "$dest.bak"
    fi
    stage "$mode" "$files/$name" "$dest"
  done <<<"$1"
}

# The staged files at their places, and the places to empty emptied.
put_in_place() {
  local i
  for i in "${!targets[@]}"; do
    if [ -n "${staged[$i]}" ]; then mv -f "${staged[$i]}" "${targets[$i]}"; else rm -f "${targets[$i]}"; fi
  done
  staged=()
}

serving() { # the agent answers on its socket
  KAVRI_SOCKET=/run/kavri-agent/agent.sock timeout 5 /usr/local/bin/kavri status >/dev/null 2>&1
}

wait_serving() { # seconds
  local end=$((SECONDS + $1))
  until serving; do
    [ "$SECONDS" -lt "$end" ] || return 1
    systemctl is-failed --quiet kavri-agent.service && return 1
    sleep 0.5
  done
}

# A test's ways into a run at a named step: KAVRI_INSTALL_TEST_FAIL_AT fails
# it there; KAVRI_INSTALL_TEST_PAUSE_AT holds it there while
# /run/kavri-install.paused, which the run makes, is present (300 s at most).
checkpoint() {
  [ "${KAVRI_INSTALL_TEST_FAIL_AT:-}" != "$1" ] || die "failure injected at \"$1\" (KAVRI_INSTALL_TEST_FAIL_AT)"
  if [ "${KAVRI_INSTALL_TEST_PAUSE_AT:-}" = "$1" ]; then
    local end=$((SECONDS + 300))
    : >/run/kavri-install.paused
    while [ -e /run/kavri-install.paused ] && [ "$SECONDS" -lt "$end" ]; do sleep 0.2; done
    rm -f /run/kavri-install.paused
  fi
}

# What this run made before it changed anything: directories, and on a
# first install the tool in its place, the user and group.
unmake() {
  local i
  rm -f ${made_files[@]+"${made_files[@]}"}
  for ((i = ${#made_dirs[@]} - 1; i >= 0; i--)); do rmdir "${made_dirs[$i]}" 2>/dev/null; done
  if [ ! -e /var/lib/kavri-agent ]; then
    if [ "$made_user" -eq 1 ]; then userdel kavri; fi
    if [ "$made_group" -eq 1 ]; then groupdel kavri 2>/dev/null; fi
  fi
}

# Each target as its copy in dir (named by the target's place in the list)
# left it, or removed where there was none.
put_back() { # dir target...
  local dir="$1" i=0 t
  shift
  for t in "$@"; do
    if [ -e "$dir/$i" ] || [ -L "$dir/$i" ]; then
      cp -a "$dir/$i" "$t.old.$$" && mv -f "$t.old.$$" "$t"
    else
      rm -f "$t"
    fi
    i=$((i + 1))
  done
}

# The previous installation, as it was before this run: its files, its
# enabled and running units, and on a first install no user, group or state.
rollback() {
  set +e
  echo "$prog: putting the previous installation back" >&2
  systemctl stop kavri-agent.service >/dev/null 2>&1
  [ "$agent_enabled" = enabled ] || systemctl disable kavri-agent.service >/dev/null 2>&1
  [ "$path_enabled" = enabled ] || systemctl disable kavri-agent-upgrade.path >/dev/null 2>&1
  put_back "$work/old" "${targets[@]}"
  systemctl daemon-reload
  systemctl reset-failed kavri-agent.service >/dev/null 2>&1
  if [ "$state_existed" -eq 0 ]; then rm -rf /var/lib/kavri-agent; fi
  unmake
  if [ "$was_running" -eq 1 ]; then
    if ! systemctl start kavri-agent.service; then
      echo "$prog: the previous agent does not start again (systemctl start kavri-agent failed); see: journalctl -u kavri-agent" >&2
    elif wait_serving 40; then
      echo "$prog: the previous agent runs again" >&2
    elif systemctl is-active --quiet kavri-agent.service; then
      echo "$prog: the previous agent was started again but does not serve yet; see: journalctl -u kavri-agent" >&2
    else
      echo "$prog: the previous agent was started again and stopped; see: journalctl -u kavri-agent" >&2
    fi
  else
    echo "$prog: the previous installation is back" >&2
  fi
}

# The scratch unit of the check of the start line, gone: systemd forgets
# it by itself once nothing refers to it.
unload_check() {
  rm -rf -- "$check_dir/$check_name" "$check_dir/$check_name.d"
  check_loaded=0
}

finish() {
  local rc=$?
  set +e
  if [ "$check_loaded" -eq 1 ]; then unload_check; fi
  if [ "$rc" -ne 0 ]; then
    if [ "$changing" -eq 1 ]; then rollback; else unmake; fi
  fi
  for f in "${staged[@]}"; do [ -z "$f" ] || rm -f "$f"; done
  rm -rf "$work"
  # The upgrade watch again: an upgrade the agent asked for meanwhile
  # starts now, after this run.
  watch_again "$rc"
  exit $?
}
trap finish EXIT

# The user and group. Creating them changes nothing that runs; a failed
# first install takes them away again.
if ! getent group kavri >/dev/null; then groupadd --system kavri; made_group=1; fi
if ! getent passwd kavri >/dev/null; then
  useradd --system --gid kavri --home-dir /var/lib/kavri-agent --no-create-home \
    --shell /usr/sbin/nologin --comment "kavri agent" kavri
  made_user=1
fi

make_dir /usr/local/bin 0755
make_dir /usr/local/share/kavri 0755
make_dir /etc/systemd/system/kavri-agent.service.d 0755
# polkit's own rule directory keeps what the distribution gave it (Debian:
# 0700 polkitd:root, so only polkitd reads the rules); a missing one is made
# as the distribution makes it.
if [ ! -d /etc/polkit-1/rules.d ]; then
  if [ -d /usr/share/polkit-1/rules.d ]; then
    read -r mode owner group < <(stat -c '%a %U %G' /usr/share/polkit-1/rules.d)
  else
    mode=0700 owner=root group=root
  fi
  make_dir /etc/polkit-1/rules.d "$mode" "$owner" "$group"
fi

stage 0755 "$agent" /usr/local/bin/kavri-agent
stage 0755 "$tool" /usr/local/bin/kavri
stage 0755 "$files/uninstall-linux.sh" /usr/local/share/kavri/uninstall-linux.sh
# The CA, where the upgrade's unit reconcile looks for it.
unit_ca=""
if [ -n "$ca" ]; then
  stage 0644 "$ca" /usr/local/share/kavri/coord-ca.crt
  unit_ca=/usr/local/share/kavri/coord-ca.crt
fi

# The unit, rendered from the template as the upgrade renders it.
sed_escape() { printf '%s' "$1" | sed -e 's/[\\&|]/\\&/g'; }
sed -e "s|COORD_URL_PLACEHOLDER|$(sed_escape "$(systemd_escape "$coord")")|g" \
  -e "s|COORD_CA_PLACEHOLDER|$(sed_escape "$(systemd_escape "$unit_ca")")|g" \
  "$files/kavri-agent.service" >"$work/kavri-agent.service"
stage 0644 "$work/kavri-agent.service" /etc/systemd/system/kavri-agent.service

# The agent's flags for this host, in a drop-in of their own: the unit's
# start line adds $KAVRI_AGENT_FLAGS, and an upgrade rewrites only the unit.
flags_dropin=/etc/systemd/system/kavri-agent.service.d/10-install-flags.conf
if [ "$flags_given" -eq 1 ]; then
  if [ "${#flags[@]}" -gt 0 ]; then
    {
      echo "# The agent's flags for this host, given to install-linux.sh after \"--\"."
      echo "# A new run of the installer with \"--\" rewrites this file; upgrades keep it."
      echo "[Service]"
      # Only specifiers are expanded in an assignment, no variables.
      all="${flags[*]}"
      echo "Environment=\"KAVRI_AGENT_FLAGS=${all//%/%%}\""
    } >"$work/10-install-flags.conf"
    stage 0644 "$work/10-install-flags.conf" "$flags_dropin"
  else
    stage_removal "$flags_dropin"
  fi
fi

# The files of the list: the root upgrade service that a non-root agent's
# trigger file starts, the polkit rule (polkitd reads its rule directories
# again by itself), the wrappers, the list itself.
stage_install_files "$install_list"

# The new unit and drop-ins as systemd will read them: a copy under the
# unit's name, with the start line naming the staged agent (the installed
# one may not exist yet), and the new drop-in beside it.
mkdir -p "$work/verify/kavri-agent.service.d"
sed -e "s|^ExecStart=/usr/local/bin/kavri-agent |ExecStart=/usr/local/bin/kavri-agent.new.$$ |" \
  "$work/kavri-agent.service" >"$work/verify/kavri-agent.service"
if [ -f "$work/10-install-flags.conf" ]; then cp "$work/10-install-flags.conf" "$work/verify/kavri-agent.service.d/"; fi
if ! out="$(systemd-analyze verify --man=no --recursive-errors=no "$work/verify/kavri-agent.service" 2>&1)"; then
  die "the rendered unit does not pass systemd-analyze verify; nothing was changed:
$out"
fi

# "kavri (cli): v1.2.3 (commit ...)" of a tool, without asking an agent.
tool_version() {
  timeout 10 "$1" version --socket="$work/none.sock" 2>/dev/null |
    sed -n 's/^kavri (cli): \([^ ]*\).*/\1/p' | head -n 1 || true
}
# Whether version $1 is older than $2, each an optional "v" and three
# numbers (the form every build states); other texts are not compared.
version_older() {
  local re='^v?([0-9]+)\.([0-9]+)\.([0-9]+)$' a b i
  [[ "$1" =~ $re ]] || return 1
  a=("${BASH_REMATCH[@]:1}")
  [[ "$2" =~ $re ]] || return 1
  b=("${BASH_REMATCH[@]:1}")
  for i in 0 1 2; do
    if ((10#${a[$i]} != 10#${b[$i]})); then ((10#${a[$i]} < 10#${b[$i]})); return; fi
  done
  return 1
}
new_version="$(tool_version "/usr/local/bin/kavri.new.$$")"
old_version=""
[ -x /usr/local/bin/kavri ] && old_version="$(tool_version /usr/local/bin/kavri)"
if [ -n "$old_version" ] && [ -n "$new_version" ]; then
  if version_older "$new_version" "$old_version" && [ "$force" -eq 0 ]; then
    die "the installed $old_version is newer than $new_version; nothing was changed (--force replaces it)"
  fi
  if [ "$old_version" = "$new_version" ]; then
    echo "reinstalling $new_version"
  else
    echo "replacing $old_version with $new_version"
  fi
fi

# The start line systemd will run, as systemd itself reads it: the new
# unit is loaded under a scratch name of its own (in /run, which a boot
# empties), with copies of the drop-ins the next reload loads for the
# service (those on disk, whether loaded yet or not) and the installer's
# new drop-in in place of its own, and the new tool asks
# systemd for that unit's start line and its environment (the reading a
# root upgrade takes the coordination server and its CA from); the tool
# judges each drop-in where the service takes it from. The service itself
# is neither changed nor reloaded for it: a restart of the running agent
# meanwhile runs the previous start line, and a run that ends without its
# traps leaves only the scratch unit, never enabled, which the next run
# removes. One line per argument after the program: where it comes from,
# a tab, the argument. What cannot be told exactly (a variable that
# systemd or its manager gives the service, a pattern of environment
# files, a file that is not root's in directories only root can change)
# and a CA the upgrade would refuse are refused, and so is the install,
# before anything changes.
check_dir=/run/systemd/system
check_name="kavricheck$$t$(date +%s%N).service"
check_loaded=1
install -m 0644 "$work/kavri-agent.service" "$check_dir/$check_name"
mkdir -m 0755 "$check_dir/$check_name.d"
# The drop-ins the next daemon-reload (this run's own, after the stop)
# loads for the service, found on disk as systemd finds them, whether or
# not systemd loaded them yet. The unit search path and the unit's names
# (its own and its aliases') are the manager's, asked of it: this run's
# environment (SYSTEMD_UNIT_PATH) does not change what the manager reads.
# For each name, in each directory of the search path, first to last,
# those for the name, then those for each of its prefixes (kavri-.service.d);
# the first file of each file name is the one systemd takes, one linked to
# /dev/null too, which switches the name off. A file name found for two
# names in different files is refused: which one systemd takes depends on
# its own order of the names. Those for every service (service.d) rank
# after all of these and apply to the scratch unit by themselves. The
# installer's own drop-in is taken as this run leaves it: its new content
# where it will lie, or, when this run removes it, none.
unit_paths="$(systemctl show -p UnitPath --value)" && [ -n "$unit_paths" ] ||
  die "cannot ask systemd for its unit search path; nothing was changed"
unit_names="$(systemctl show -p Names --value kavri-agent.service)" ||
  die "cannot ask systemd for the names of kavri-agent.service; nothing was changed"
# The unit file the reload loads is the first of its name in the search
# path: a link to /dev/null there masks the unit (it would not start
# again), another file would be started in place of this run's unit.
for dir in $unit_paths; do
  f="$dir/kavri-agent.service"
  { [ -e "$f" ] || [ -L "$f" ]; } || continue
  if [ "$(readlink -f -- "$f")" = /dev/null ] || { [ -f "$f" ] && [ ! -s "$f" ]; }; then
    die "kavri-agent.service is masked ($f is empty or links to /dev/null): it could not be started again; unmask it first; nothing was changed"
  fi
  [ "$f" = /etc/systemd/system/kavri-agent.service ] ||
    die "systemd takes kavri-agent.service from $f, not from /etc/systemd/system/kavri-agent.service, which this run writes; nothing was changed"
  break
done
if [ "$(systemctl show -p LoadState --value kavri-agent.service)" = masked ]; then
  die "kavri-agent.service is masked: it could not be started again; unmask it first; nothing was changed"
fi
names=(kavri-agent.service)
for name in $unit_names; do
  [ "$name" != kavri-agent.service ] || continue
  [[ "$name" =~ ^[A-Za-z0-9:_.@-]+\.service$ ]] ||
    die "systemd names kavri-agent.service also \"$name\", which is not read here; nothing was changed"
  names+=("$name")
done
declare -A ranked=()
for name in "${names[@]}"; do
  # The name's drop-in directory, then its prefixes', longest first.
  subs=("$name.d")
  stem="${name%.service}"
  while [[ "$stem" == *-* ]]; do
    stem="${stem%-*}"
    subs+=("$stem-.service.d")
  done
  unset found
  declare -A found=()
  for dir in $unit_paths; do
    for sub in "${subs[@]}"; do
      d="$dir/$sub"
      for f in "$d"/*.conf; do
        if [ "$flags_given" -eq 1 ] && [ "$f" = "$flags_dropin" ]; then continue; fi
        { [ -f "$f" ] || [ -L "$f" ]; } && [ -z "${found[${f##*/}]:-}" ] || continue
        found[${f##*/}]="$f"
      done
      if [ "$flags_given" -eq 1 ] && [ "$d" = "${flags_dropin%/*}" ] && [ -f "$work/10-install-flags.conf" ] &&
        [ -z "${found[${flags_dropin##*/}]:-}" ]; then
        found[${flags_dropin##*/}]="$work/10-install-flags.conf"
      fi
    done
  done
  for b in "${!found[@]}"; do
    if [ -n "${ranked[$b]:-}" ] && [ "${ranked[$b]}" != "${found[$b]}" ]; then
      die "two drop-ins named $b for names of kavri-agent.service (${ranked[$b]}, ${found[$b]}): which one systemd takes is not read here; nothing was changed"
    fi
    ranked[$b]="${found[$b]}"
  done
done
originals=()
for name in "${!ranked[@]}"; do
  f="${ranked[$name]}"
  if [ "$f" = "$work/10-install-flags.conf" ]; then
    install -m 0644 "$f" "$check_dir/$check_name.d/$name"
  else
    cp -a -- "$f" "$check_dir/$check_name.d/$name" || die "cannot copy the drop-in $f of kavri-agent.service; nothing was changed"
    originals+=("$f")
  fi
done
checkpoint checking
# The new CA is judged where it lies now, beside its place.
ca_file=()
if [ -n "$unit_ca" ]; then ca_file=(--ca-file "$unit_ca.new.$$"); fi
read_ok=1
timeout 30 "/usr/local/bin/kavri.new.$$" service-flags ${ca_file[@]+"${ca_file[@]}"} --unit "$check_name" \
  ${originals[@]+"${originals[@]}"} >"$work/start-line" 2>"$work/start-line.err" 8>&- 9>&- || read_ok=0
unload_check
if [ "$read_ok" -eq 0 ]; then
  die "cannot tell the flags the agent would start with; nothing was changed:
$(cat "$work/start-line.err")"
fi
agent_flags=()
while IFS=$'\t' read -r from f; do
  not_a_service_flag "$f" && die "$from gives the agent \"$f\": not a flag for the service (the agent would not serve with it); nothing was changed"
  agent_flags+=("$f")
done <"$work/start-line"

# The previous files, for a rollback.
for i in "${!targets[@]}"; do
  if [ -e "${targets[$i]}" ] || [ -L "${targets[$i]}" ]; then
    mkdir -p "$work/old"
    cp -a "${targets[$i]}" "$work/old/$i"
  fi
done

# The new agent with those flags, as the service's user: it refuses what it
# would refuse at start, and its self-check examines /usr/local/bin, where
# it will live. The check's own flag comes first, where no flag's value
# can take it. The agent writes its complaint and then its usage; the
# complaint is what the operator needs.
if [ ! -e /usr/local/bin/kavri ] && [ ! -L /usr/local/bin/kavri ]; then
  # A first install: the tool is where it will be from the start.
  install -m 0755 "$tool" /usr/local/bin/kavri
  made_files+=(/usr/local/bin/kavri)
fi
if ! out="$(cd / && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin KAVRI_SELFCHECK_EXE=/usr/local/bin/kavri-agent \
  timeout 30 setpriv --reuid=kavri --regid=kavri --clear-groups \
  "/usr/local/bin/kavri-agent.new.$$" -selfcheck "${agent_flags[@]}" 2>&1 >/dev/null 8>&- 9>&-)"; then
  out="$(printf '%s\n' "$out" | awk '/^Usage of /{exit} {print}')"
  die "the new kavri-agent refuses the flags it would start with; nothing was changed:
${out:-(no output within 30 s)}"
fi

# ---- The change: from here on a failure puts the previous installation back.

checkpoint checked
changing=1
if [ "$was_running" -eq 1 ]; then systemctl stop kavri-agent.service; fi
checkpoint stopped
put_in_place
checkpoint files

systemctl daemon-reload
systemctl enable kavri-agent.service kavri-agent-upgrade.path >/dev/null
systemctl start polkit.service 2>/dev/null || true
if [ "$start" -eq 1 ]; then
  systemctl reset-failed kavri-agent.service >/dev/null 2>&1 || true
  systemctl start kavri-agent.service
  # The agent listens once it has its relay (up to 10 s when the
  # coordination server does not answer); the first kavri command after the
  # installer finds it.
  wait_serving 40 || die "the new agent does not serve its local API; journalctl -u kavri-agent says:
$(journalctl -u kavri-agent.service -n 20 --no-pager -q 2>/dev/null)"
  checkpoint started
  changing=0
  # A host that keeps its login from an earlier install needs none.
  status="$(KAVRI_SOCKET=/run/kavri-agent/agent.sock timeout 5 /usr/local/bin/kavri status 2>/dev/null || true)"
  if [[ "$status" =~ (^|$'\n')"logged in:"\ +yes ]]; then
    echo "kavri-agent installed and started"
  else
    echo "kavri-agent installed and started; next: kavri login"
  fi
else
  changing=0
  echo "kavri-agent installed and enabled; start it with: systemctl start kavri-agent"
fi
