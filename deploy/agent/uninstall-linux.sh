#!/usr/bin/env bash
# Removes what deploy/agent/install-linux.sh installed: the service and its
# upgrade helper, their units, the polkit rule, the programs, the user and
# group "kavri" and this script. The agent's state (/var/lib/kavri-agent:
# keys, login, logs) stays unless --purge is given.
#
#   /usr/local/share/kavri/uninstall-linux.sh [--purge]
set -euo pipefail

purge=0
for a in "$@"; do
  case "$a" in
    --purge) purge=1 ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "uninstall-linux.sh: unknown argument: $a" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "uninstall-linux.sh: run as root" >&2; exit 1; }

if [ -d /run/systemd/system ]; then
  systemctl disable --now kavri-agent-upgrade.path kavri-agent.service >/dev/null 2>&1 || true
  systemctl stop kavri-agent-upgrade.service >/dev/null 2>&1 || true
fi
rm -f /etc/systemd/system/kavri-agent.service /etc/systemd/system/kavri-agent-upgrade.path \
  /etc/systemd/system/kavri-agent-upgrade.service /etc/polkit-1/rules.d/50-kavri-agent.rules
rm -rf /etc/systemd/system/kavri-agent.service.d
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl reset-failed kavri-agent.service kavri-agent-upgrade.service >/dev/null 2>&1 || true
fi
rm -f /usr/local/bin/kavri-agent /usr/local/bin/kavri /usr/local/bin/kavri-agent.bak /usr/local/bin/kavri.bak
rm -f /usr/local/share/kavri/coord-ca.crt /usr/local/share/kavri/coord-ca.crt.backfill-by-upgrade
rm -f /usr/local/share/kavri/uninstall-linux.sh
rmdir /usr/local/share/kavri 2>/dev/null || true
if [ "$purge" -eq 1 ]; then
  rm -rf /var/lib/kavri-agent
fi
if getent passwd kavri >/dev/null; then userdel kavri; fi
if getent group kavri >/dev/null; then groupdel kavri; fi
echo "kavri-agent removed$([ "$purge" -eq 1 ] && echo ", with its state" || echo "; its state stays in /var/lib/kavri-agent")"
