// The systemd unit of the agent that this release ships. The reconcile
// searches the whole rendered file for the coord flag and the coord-ca flag
// written with their equals signs, so the comments above ExecStart name them
// only in words.
#include "internal/upgrade/upgrade.h"

namespace kavri::upgrade {

const std::string_view kUnitTemplate = R"UNIT(# kavri agent: the mesh VPN daemon, run as its own unprivileged user.
#
# Installed by the Linux installer and brought up to date by `kavri upgrade`,
# which renders this file with the host's coordination URL and CA and
# compares it with the unit on disk. Local edits are replaced by the next
# upgrade; put overrides in a drop-in directory instead
# (systemctl edit kavri-agent).
[Unit]
Description=kavri agent daemon
After=network-online.target
Wants=network-online.target
StartLimitIntervalSec=300
StartLimitBurst=10

[Service]
Type=simple
User=kavri
Group=kavri
# Capabilities. CAP_NET_ADMIN lets the agent create its TUN device and set
# its addresses and routes. CAP_NET_BIND_SERVICE lets a non-root exit node
# answer DNS on port 53 of its overlay address. Nothing here runs as root.
# NoNewPrivileges keeps the ambient capabilities below while refusing any
# further gain through set-user-id programs. The @system-service call set
# used further down includes the socket calls the agent needs, and address
# families are not restricted (netlink, inet, inet6 and unix are all used).
# ProtectSystem=strict blocks writes only; the agent still reads its
# configuration and the system's certificate store.
AmbientCapabilities=CAP_NET_ADMIN CAP_NET_BIND_SERVICE
CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE
NoNewPrivileges=true

# Run-time directory /run/kavri-agent, owned by kavri:kavri with mode 0750:
# it holds the agent's local API socket and is removed when the service
# stops.
RuntimeDirectory=kavri-agent
RuntimeDirectoryMode=0750

# State directory /var/lib/kavri-agent, owned by kavri:kavri with mode 0700:
# it holds the state file (keys, profile, pending-up marker) and the logs.
StateDirectory=kavri-agent
StateDirectoryMode=0700

# Devices: the only one the agent opens is /dev/net/tun. The closed policy
# still allows the standard pseudo devices (null, zero, full, random and
# urandom).
DeviceAllow=/dev/net/tun rw
DevicePolicy=closed

# Filesystem hardening
ProtectSystem=strict
ProtectHome=true
ProtectKernelTunables=true
ProtectKernelModules=true
ProtectControlGroups=true
PrivateTmp=true
LockPersonality=true
RestrictRealtime=true

# Syscall filtering
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources

# The deny line above also removes the ownership-change calls (chown,
# fchown, fchownat and lchown). The agent's log rotation needs them at every
# start, and a call removed by the filter kills the process instead of
# failing, so the next line allows them again. It must stay below the deny
# line: systemd applies these assignments in order, and an allow placed
# before the deny would be overridden by it. It grants nothing beyond
# setting the owner a file already has, because the bounding set above
# holds no ownership capability.
SystemCallFilter=@chown

# Start-up flags. The automatic bring-up flag (auto-up) makes the agent
# rejoin the mesh at every start: plain restarts, crash restarts and
# reboots, not only after an upgrade. It combines safely with the pending-up
# marker that an upgrade or `kavri restart` leaves in the state file; the
# marker only speeds up the bring-up after a re-exec.
# The coord flag carries the coordination server's URL. The coord-ca flag
# names the CA file that the agent's TLS client trusts for the coordination
# server; the installer fills it in and every upgrade carries it forward.
# An empty coord-ca value means no CA flag: the agent then uses the CA kept
# in its certificate directory.
# Rule for editors of this file: no comment may spell either of those two
# flags followed by its equals sign, because the upgrade searches the whole
# unit for them to read the host's values back. Name them in words only.
ExecStart=/usr/local/bin/kavri-agent \
    --coord=COORD_URL_PLACEHOLDER \
    --coord-ca=COORD_CA_PLACEHOLDER \
    --socket=/run/kavri-agent/agent.sock \
    --state-file=/var/lib/kavri-agent/state.json \
    --real-tun \
    --auto-up

Restart=on-failure
RestartSec=5

[Install]
WantedBy=multi-user.target
)UNIT";

}  // namespace kavri::upgrade
