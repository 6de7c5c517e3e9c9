#!/usr/bin/env bash
# Installs the kavri agent as a systemd service on a Linux host.
#
#   deploy/agent/install-linux.sh --coord URL [--coord-ca FILE] [--from DIR] [--no-start]
#
# --coord     the coordination server's URL (required)
# --coord-ca  a PEM file with the CA that the agent trusts for that server
# --from      where the programs are: a build directory of this tree
#             (cmd/agent/kavri-agent, cmd/cli/kavri), a directory holding
#             kavri-agent and kavri, or release files (agent-linux-amd64,
#             kavri-linux-amd64); default: build/ of this tree
# --no-start  install and enable, but do not start the agent now
#
# What it makes: the system user and group "kavri"; /usr/local/bin/kavri-agent
# and /usr/local/bin/kavri; the unit kavri-agent.service rendered for the
# coordination server; the root upgrade service of the non-root agent
# (kavri-agent-upgrade.path and .service); a polkit rule that lets the
# agent's user set DNS servers and domains through systemd-resolved;
# /usr/local/share/kavri/uninstall-linux.sh, which removes all of it again.
# Run it again to upgrade in place: every file is rewritten.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
coord="" ca="" from="" start=1
while [ $# -gt 0 ]; do
  case "$1" in
    --coord) coord="${2:-}"; shift 2 ;;
    --coord=*) coord="${1#*=}"; shift ;;
    --coord-ca) ca="${2:-}"; shift 2 ;;
    --coord-ca=*) ca="${1#*=}"; shift ;;
    --from) from="${2:-}"; shift 2 ;;
    --from=*) from="${1#*=}"; shift ;;
    --no-start) start=0; shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install-linux.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done

die() { echo "install-linux.sh: $*" >&2; exit 1; }

[ -n "$coord" ] || die "--coord URL is required"
case "$coord" in http://*|https://*) ;; *) die "--coord must be an http:// or https:// URL: $coord" ;; esac
case "$coord" in *[[:space:]]*|*\\*) die "--coord must not contain blanks or backslashes: $coord" ;; esac
[ "$(id -u)" -eq 0 ] || die "run as root (sudo $0 ...)"
[ -d /run/systemd/system ] || die "systemd is not running on this host"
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
files="$here"
for f in kavri-agent.service kavri-agent-upgrade.path kavri-agent-upgrade.service 50-kavri-agent.rules \
  uninstall-linux.sh; do
  [ -f "$files/$f" ] || die "missing $files/$f"
done

# What the agent needs from the system: its shared libraries, iptables and
# sysctl for subnet routing and exit nodes, and polkitd, which answers
# systemd-resolved's questions about the agent's DNS settings.
need=(polkitd iptables procps iproute2 libsodium23 libldns3 libcurl4 libmicrohttpd12 libfmt9 libssl3)
if command -v dpkg-query >/dev/null; then
  missing=()
  for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" ||
      die "could not install ${missing[*]}"
  fi
else
  command -v polkitd >/dev/null || [ -x /usr/lib/polkit-1/polkitd ] || die "polkitd is not installed"
  command -v iptables >/dev/null || die "iptables is not installed"
fi
if ldd "$agent" 2>/dev/null | grep -q "not found"; then
  die "$agent misses shared libraries: $(ldd "$agent" | grep "not found" | tr -s ' \t\n' ' ')"
fi

# The user and group.
getent group kavri >/dev/null || groupadd --system kavri
if ! getent passwd kavri >/dev/null; then
  useradd --system --gid kavri --home-dir /var/lib/kavri-agent --no-create-home \
    --shell /usr/sbin/nologin --comment "kavri agent" kavri
fi

# Stop a running agent before its program is replaced.
if systemctl is-active --quiet kavri-agent.service; then
  systemctl stop kavri-agent.service
fi

# Programs, through a temporary name so a running copy is never written into.
install_file() { # mode from to
  install -m "$1" "$2" "$3.new.$$"
  mv -f "$3.new.$$" "$3"
}
install -d -m 0755 /usr/local/bin /usr/local/share/kavri
install_file 0755 "$agent" /usr/local/bin/kavri-agent
install_file 0755 "$tool" /usr/local/bin/kavri
install_file 0755 "$files/uninstall-linux.sh" /usr/local/share/kavri/uninstall-linux.sh

# The CA, where the upgrade's unit reconcile looks for it.
unit_ca=""
if [ -n "$ca" ]; then
  install_file 0644 "$ca" /usr/local/share/kavri/coord-ca.crt
  unit_ca=/usr/local/share/kavri/coord-ca.crt
fi

# The unit, rendered from the template as the upgrade renders it.
escape() { printf '%s' "$1" | sed -e 's/[&|]/\\&/g'; }
sed -e "s|COORD_URL_PLACEHOLDER|$(escape "$coord")|g" -e "s|COORD_CA_PLACEHOLDER|$(escape "$unit_ca")|g" \
  "$files/kavri-agent.service" >/etc/systemd/system/kavri-agent.service.new.$$
chmod 0644 /etc/systemd/system/kavri-agent.service.new.$$
mv -f /etc/systemd/system/kavri-agent.service.new.$$ /etc/systemd/system/kavri-agent.service

# The root upgrade service that a non-root agent's trigger file starts.
install_file 0644 "$files/kavri-agent-upgrade.path" /etc/systemd/system/kavri-agent-upgrade.path
install_file 0644 "$files/kavri-agent-upgrade.service" /etc/systemd/system/kavri-agent-upgrade.service

# The polkit rule; polkitd reads its rule directories again by itself.
install -d -m 0755 /etc/polkit-1/rules.d
install_file 0644 "$files/50-kavri-agent.rules" /etc/polkit-1/rules.d/50-kavri-agent.rules

systemctl daemon-reload
systemctl enable kavri-agent.service kavri-agent-upgrade.path >/dev/null
systemctl start polkit.service 2>/dev/null || true
systemctl start kavri-agent-upgrade.path
if [ "$start" -eq 1 ]; then
  systemctl start kavri-agent.service
  echo "kavri-agent installed and started; next: kavri login"
else
  echo "kavri-agent installed and enabled; start it with: systemctl start kavri-agent"
fi
