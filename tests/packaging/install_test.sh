#!/usr/bin/env bash
# Builds hosts against an installed taskdrop, as a user's project does, and
# runs them: once through find_package, once through pkg-config.
#
#   install_test.sh prefix BUILD-DIR     cmake --install into a scratch prefix
#   install_test.sh debs DEB...          dpkg -x into a scratch root; in CI, as
#                                        root, also apt-get install and remove
#                                        (not when taskdrop packages are
#                                        installed already: they stay as they are)
#   install_test.sh cross-debs TRIPLE DEB...   another processor's packages:
#                                        a host cross-built through pkg-config
#                                        against them, run under qemu-user
#   install_test.sh multiarch DEB...     the packages of several architectures:
#                                        Multi-Arch: same, the files they share
#                                        the same bytes; in CI, as root, all
#                                        installed together and purged
#
# debs and cross-debs also check libtaskdrop1's symbols file against its
# library with dpkg-gensymbols.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
version="$(cat "$here/../../VERSION")"
work="$(mktemp -d "${TMPDIR:-/tmp}/taskdrop-install-XXXXXX")"
trap 'rm -rf "$work"' EXIT
# A signal ends the script through its EXIT trap, which cleans up.
trap 'exit 130' INT TERM HUP
passed=0

# symbols DEB...: the symbols file that libtaskdrop1 ships lists exactly the
# symbols its library exports (dpkg-gensymbols -c4 fails on any difference).
symbols() {
    local deb found=0
    for deb in "$@"; do
        [ "$(dpkg-deb -f "$deb" Package)" = libtaskdrop1 ] || continue
        local arch dir so
        arch="$(dpkg-deb -f "$deb" Architecture)"
        dir="$work/symbols-$arch"
        mkdir -p "$dir"
        dpkg-deb -x "$deb" "$dir/root"
        dpkg-deb -e "$deb" "$dir/control"
        so="$(find "$dir/root" -name 'libtaskdrop.so.1.*' -type f)"
        # Checked as a later version would be: dpkg-gensymbols forgives a
        # symbol of the version being built that has gone missing.
        dpkg-gensymbols -a"$arch" -v"$(dpkg-deb -f "$deb" Version)+check" -plibtaskdrop1 \
            -P"$dir/root" -I"$dir/control/symbols" -O"$dir/generated" -c4 -e"$so" ||
            { echo "FAILED: symbols file of $deb"; exit 1; }
        echo "passed: symbols file ($arch)"; passed=$((passed + 1)); found=1
    done
    [ $found -eq 1 ] || { echo "FAILED: no libtaskdrop1 package among $*"; exit 1; }
}

# user_packages: the taskdrop packages this machine has installed (of any
# architecture, config files left by a removal included), which an install
# and purge by the test would replace and take away.
user_packages() {
    { dpkg-query -W -f='${Package}:${Architecture} ${db:Status-Status}\n' \
          libtaskdrop1 libtaskdrop-dev taskdrop 2>/dev/null || true; } |
        awk '$2 != "not-installed" {printf "%s ", $1}'
}

# apt_allowed: true when the test may install and purge the packages: in CI,
# as root, and only when no taskdrop package of the user's is there to lose.
apt_allowed() {
    [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ] || return 1
    local mine
    mine="$(user_packages)"
    mine="${mine% }"
    if [ -n "$mine" ]; then
        echo "skipped: apt-get install and purge: this machine has taskdrop packages" \
             "installed ($mine), which the test would replace and purge; they are" \
             "left as they are (purge them first to run this part)"
        return 1
    fi
}

# consumers ROOT LIBDIR: both consumers against the install under ROOT.
consumers() {
    local root="$1" libdir="$2" label="$3" tasks
    cmake -S "$here/consumers/cmake" -B "$work/cmake-$label" -DCMAKE_PREFIX_PATH="$root" \
        >/dev/null
    cmake --build "$work/cmake-$label" >/dev/null
    tasks="$work/tasks-cmake-$label"; mkdir -p "$tasks"
    "$work/cmake-$label/consumer" "$tasks"
    echo "passed: find_package ($label)"; passed=$((passed + 1))

    tasks="$work/tasks-pc-$label"; mkdir -p "$tasks"
    local pcpath="${root:+$libdir/pkgconfig}"
    # shellcheck disable=SC2046
    cc -o "$work/pc-$label" "$here/consumers/consumer.c" \
        $(PKG_CONFIG_PATH="$pcpath" pkg-config --cflags --libs taskdrop)
    LD_LIBRARY_PATH="$(PKG_CONFIG_PATH="$pcpath" pkg-config --variable=libdir taskdrop)" \
        "$work/pc-$label" "$tasks"
    echo "passed: pkg-config ($label)"; passed=$((passed + 1))
}

# tool_check TASKDROP LIBDIR LABEL: the command saves the example task and
# reads it back. LIBDIR empty: it must find the library by itself (the
# system's folders, or its own search path under a prefix).
tool_check() {
    local tool="$1" libdir="$2" label="$3" tasks="$work/tasks-tool-$3" json path
    local env=(env -u LD_LIBRARY_PATH)
    [ -z "$libdir" ] || env=(env LD_LIBRARY_PATH="$libdir")
    mkdir -p "$tasks"
    path="$("${env[@]}" "$tool" save "$tasks" 42 alpha beta 1.5 -0.000001 1.015625 \
        0.0625 -2147483648 note)"
    [ -f "$path" ] || { echo "FAILED: taskdrop save ($label) printed '$path'"; exit 1; }
    json="$("${env[@]}" "$tool" read --json "$path")"
    case "$json" in
    *'"Field8":-2147483648,"Field9":"note"}}') ;;
    *) echo "FAILED: taskdrop read ($label): $json"; exit 1 ;;
    esac
    echo "passed: taskdrop save and read ($label)"; passed=$((passed + 1))
}

# service_check ROOT LABEL: the unit, its generator and the example settings
# as the taskdrop package installs them under ROOT; the generator makes the
# example's drop-in, and systemd-analyze verify finds nothing to say of the
# unit with it (in a root of systemd's own units, the package's unit and
# command).
service_check() {
    local root="$1" label="$2" sysroot="$work/sysroot-$2" out
    local unit="$root/usr/lib/systemd/system/taskdrop-watch@.service"
    local generator="$root/usr/lib/systemd/system-generators/taskdrop-watch-generator"
    local example="$root/usr/share/doc/taskdrop/examples/tasks.conf"
    [ -f "$unit" ] && [ -x "$generator" ] && [ -f "$example" ] ||
        { echo "FAILED: the unit, its generator or the example settings are missing ($label)"; exit 1; }
    mkdir -p "$work/confs-$label" "$sysroot/usr/bin" "$sysroot/usr/lib/systemd" \
        "$sysroot/etc/systemd/system"
    cp "$example" "$work/confs-$label/tasks.conf"
    cp -a /usr/lib/systemd/system "$sysroot/usr/lib/systemd/"
    cp "$unit" "$sysroot/usr/lib/systemd/system/"
    cp "$root/usr/bin/taskdrop" /usr/bin/kill "$sysroot/usr/bin/"
    ln -s usr/bin "$sysroot/bin"
    "$generator" "$sysroot/etc/systemd/system" "$work" "$work" "$work/confs-$label"
    # One writable folder above both the watched and the claim folder, so
    # that the sandbox does not make them two mounts that a rename between
    # them cannot cross.
    local dropin="$sysroot/etc/systemd/system/taskdrop-watch@tasks.service.d/50-settings.conf"
    grep -qx 'ReadWritePaths="-/srv/tasks"' "$dropin" &&
        [ "$(grep -c '^ReadWritePaths=' "$dropin")" -eq 1 ] ||
        { echo "FAILED: the generator's drop-in ($label): $(cat "$dropin")"; exit 1; }
    if ! command -v systemd-analyze >/dev/null; then
        echo "skipped: systemd-analyze verify ($label): no systemd-analyze here"
        return
    fi
    out="$(systemd-analyze verify --man=no --root="$sysroot" taskdrop-watch@tasks.service 2>&1)" ||
        { echo "FAILED: systemd-analyze verify ($label): $out"; exit 1; }
    [ -z "$out" ] || { echo "FAILED: systemd-analyze verify ($label) says: $out"; exit 1; }
    echo "passed: taskdrop-watch@.service and its drop-in verified ($label)"; passed=$((passed + 1))
    # The exposure the README states, alone and with the example's drop-in.
    local readme="$root/usr/share/doc/taskdrop/README.md" said measured instance
    # (The sentence may be wrapped anywhere: lines joined, spaces squeezed;
    # no match is said below, not a silent end of the script.)
    said="$(tr '\n' ' ' < "$readme" | tr -s ' ' |
            { grep -o 'rates it [0-9.]* alone and [0-9.]* with' || true; } | cut -d' ' -f3,6)"
    measured="$(for instance in plain tasks; do
        systemd-analyze security --offline=yes --root="$sysroot" \
            "taskdrop-watch@$instance.service" 2>/dev/null |
            sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p'
    done | tr '\n' ' ')"
    [ -n "$said" ] && [ "$said " = "$measured" ] ||
        { echo "FAILED: systemd-analyze security rates $measured, the README says '$said'"; exit 1; }
    echo "passed: systemd-analyze security rates $measured, as the README says ($label)"
    passed=$((passed + 1))
}

# prefix_service_check PREFIX: the unit installed under a prefix names the
# command installed there, and passes systemd-analyze verify the README's
# way for a prefix (its man page found through MANPATH).
prefix_service_check() {
    local prefix="$1" unit="$1/lib/systemd/system/taskdrop-watch@.service" out
    grep -qx "ExecStart=$prefix/bin/taskdrop watch --config /etc/taskdrop/%i.conf" "$unit" ||
        { echo "FAILED: the prefix's unit: $(grep ExecStart "$unit")"; exit 1; }
    [ -x "$prefix/lib/systemd/system-generators/taskdrop-watch-generator" ] ||
        { echo "FAILED: no generator under the prefix"; exit 1; }
    if ! command -v systemd-analyze >/dev/null; then
        echo "skipped: systemd-analyze verify (prefix): no systemd-analyze here"
        return
    fi
    out="$(MANPATH="$prefix/share/man:" systemd-analyze verify "$unit" 2>&1)" && [ -z "$out" ] ||
        { echo "FAILED: systemd-analyze verify of the prefix's unit: $out"; exit 1; }
    echo "passed: the prefix's unit names its command and verifies"; passed=$((passed + 1))
}

# completion_check ROOT LABEL: the shells' completion scripts where
# bash-completion and zsh look under ROOT (/ once installed), and bash
# completes a subcommand and an option with the one found there.
completion_check() {
    local root="$1" label="$2" out
    local bash_script="$root/usr/share/bash-completion/completions/taskdrop"
    [ -f "$bash_script" ] && [ -f "$root/usr/share/zsh/vendor-completions/_taskdrop" ] ||
        { echo "FAILED: no completion scripts ($label)"; exit 1; }
    out="$(bash --norc -c 'source "$1"; COMP_WORDS=(taskdrop wat); COMP_CWORD=1; _taskdrop
        a="${COMPREPLY[*]}"; COMP_WORDS=(taskdrop status --war); COMP_CWORD=2; _taskdrop
        echo "$a ${COMPREPLY[*]}"' bash "$bash_script")"
    [ "$out" = "watch --warn-age" ] || { echo "FAILED: bash completion ($label): $out"; exit 1; }
    echo "passed: bash and zsh completion ($label)"; passed=$((passed + 1))
}

case "${1:-}" in
prefix)
    # cmake --install lists what it installed in the build folder, the list
    # the README's uninstall line reads: this scratch install leaves it as
    # it was.
    manifest="$2/install_manifest.txt"
    if [ -e "$manifest" ]; then
        cp -p "$manifest" "$work/manifest"
        trap 'cp -p "$work/manifest" "$manifest"; rm -rf "$work"' EXIT
    else
        trap 'rm -f "$manifest"; rm -rf "$work"' EXIT
    fi
    cmake --install "$2" --prefix "$work/prefix" >/dev/null
    libdir="$(find "$work/prefix" -name libtaskdrop.so.1 -printf '%h\n')"
    [ "$(readelf -d "$libdir/libtaskdrop.so.$version" | grep -o 'soname: \[[^]]*\]')" = \
      "soname: [libtaskdrop.so.1]" ] || { echo "FAILED: SONAME"; exit 1; }
    consumers "$work/prefix" "$libdir" prefix
    # Installed under a prefix, the command starts without LD_LIBRARY_PATH.
    tool_check "$work/prefix/bin/taskdrop" "" prefix
    prefix_service_check "$work/prefix"
    ;;
debs)
    shift
    debs=()
    for deb in "$@"; do debs+=("$(realpath "$deb")"); done
    set -- "${debs[@]}"
    for deb in "$@"; do dpkg -x "$deb" "$work/root"; done
    libdir="$(find "$work/root" -name libtaskdrop.so.1 -printf '%h\n')"
    consumers "$work/root/usr" "$libdir" scratch-root
    symbols "$@"
    if [ -e "$work/root/usr/bin/taskdrop" ]; then
        tool_check "$work/root/usr/bin/taskdrop" "$libdir" scratch-root
        [ -f "$work/root/usr/share/man/man1/taskdrop.1.gz" ] ||
            { echo "FAILED: no taskdrop(1)"; exit 1; }
        # taskdrop(1) refers to the README, shipped with the example consumer.
        for doc in README.md examples/consumer.py; do
            [ -f "$work/root/usr/share/doc/taskdrop/$doc" ] ||
                { echo "FAILED: no /usr/share/doc/taskdrop/$doc"; exit 1; }
        done
        service_check "$work/root" scratch-root
        completion_check "$work/root" scratch-root
    fi
    if apt_allowed; then
        # The real thing: installed with apt, used from the system's paths.
        packages=$(for deb in "$@"; do dpkg-deb -f "$deb" Package; done)
        trap 'apt-get purge -y -qq $packages >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
        consumers "" "" system
        if command -v taskdrop >/dev/null; then
            tool_check taskdrop "" system
            # bash-completion finds the script by the command's name.
            if [ -f /usr/share/bash-completion/bash_completion ]; then
                bash --norc -c '. /usr/share/bash-completion/bash_completion
                    __load_completion taskdrop && complete -p taskdrop' >/dev/null ||
                    { echo "FAILED: bash-completion does not load taskdrop's"; exit 1; }
                echo "passed: bash-completion loads taskdrop's (system)"; passed=$((passed + 1))
            fi
            # The unit as installed, its man page included.
            if command -v systemd-analyze >/dev/null; then
                out="$(systemd-analyze verify taskdrop-watch@tasks.service 2>&1)" && [ -z "$out" ] ||
                    { echo "FAILED: systemd-analyze verify of the installed unit: $out"; exit 1; }
                echo "passed: systemd-analyze verify (system)"; passed=$((passed + 1))
            fi
        fi
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $packages >/dev/null
        for p in $packages; do
            ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
                { echo "FAILED: $p is still installed"; exit 1; }
        done
        echo "passed: apt-get install and remove"; passed=$((passed + 1))
    fi
    ;;
cross-debs)
    triple="$2"
    shift 2
    case "$triple" in
    aarch64-linux-gnu) run=(qemu-aarch64 -L /usr/aarch64-linux-gnu) machine=AArch64 ;;
    i686-linux-gnu) run=(qemu-i386 -L /) machine="Intel 80386" ;;
    *) echo "unknown processor: $triple" >&2; exit 2 ;;
    esac
    for deb in "$@"; do dpkg -x "$deb" "$work/root"; done
    so="$(find "$work/root" -name "libtaskdrop.so.$version")"
    readelf -h "$so" | grep -q "Machine: *$machine" || { echo "FAILED: not $machine"; exit 1; }
    pcpath="$(dirname "$so")/pkgconfig"
    # shellcheck disable=SC2046
    "$triple-gcc" -D_FILE_OFFSET_BITS=64 -o "$work/consumer" "$here/consumers/consumer.c" \
        $(PKG_CONFIG_PATH="$pcpath" PKG_CONFIG_LIBDIR="$pcpath" pkg-config --cflags --libs taskdrop)
    mkdir -p "$work/tasks"
    "${run[@]}" -E LD_LIBRARY_PATH="$(dirname "$so")" "$work/consumer" "$work/tasks"
    echo "passed: pkg-config ($triple, under ${run[0]})"; passed=$((passed + 1))
    symbols "$@"
    tool="$work/root/usr/bin/taskdrop"
    if [ -e "$tool" ]; then
        mkdir -p "$work/tool-tasks"
        "${run[@]}" -E LD_LIBRARY_PATH="$(dirname "$so")" "$tool" save "$work/tool-tasks" 7 a b \
            1.5 0 0 0 -8 z
        json="$("${run[@]}" -E LD_LIBRARY_PATH="$(dirname "$so")" "$tool" read --json \
            "$work/tool-tasks"/task_*.dat)"
        case "$json" in
        *'"Field1":7,'*'"Field8":-8,"Field9":"z"}}') ;;
        *) echo "FAILED: taskdrop read ($triple): $json"; exit 1 ;;
        esac
        echo "passed: taskdrop save and read ($triple, under ${run[0]})"
        passed=$((passed + 1))
    fi
    ;;
multiarch)
    shift
    debs=()
    for deb in "$@"; do debs+=("$(realpath "$deb")"); done
    set -- "${debs[@]}"
    # dpkg lets packages of one name and several architectures share a path
    # only when the file is the same in all of them.
    for deb in "$@"; do
        name="$(dpkg-deb -f "$deb" Package)" arch="$(dpkg-deb -f "$deb" Architecture)"
        if [ "$name" = taskdrop ]; then # the command: one architecture at a time
            [ "$(dpkg-deb -f "$deb" Multi-Arch)" = foreign ] ||
                { echo "FAILED: $name:$arch is not Multi-Arch: foreign"; exit 1; }
            continue
        fi
        [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] ||
            { echo "FAILED: $name:$arch is not Multi-Arch: same"; exit 1; }
        mkdir -p "$work/$name"
        dpkg-deb -x "$deb" "$work/$name/$arch"
    done
    shared=0
    for dir in "$work"/*/; do
        first="$(ls -d "$dir"*/ | head -n 1)"
        for other in "$dir"*/; do
            [ "$other" != "$first" ] || continue
            while IFS= read -r file; do
                [ -e "$other/$file" ] || continue
                cmp -s "$first/$file" "$other/$file" ||
                    { echo "FAILED: $file differs in $(basename "$dir") for $(basename "$other")"; exit 1; }
                shared=$((shared + 1))
            done < <(cd "$first" && find . -type f)
        done
    done
    [ "$(ls -d "$work"/*/*/ | wc -l)" -gt "$(ls -d "$work"/*/ | wc -l)" ] ||
        { echo "FAILED: packages of only one architecture given"; exit 1; }
    echo "passed: Multi-Arch: same, $shared shared files the same"; passed=$((passed + 1))
    if apt_allowed; then
        # Only the architectures this machine's dpkg takes (its own and the
        # foreign ones added, i386 in CI).
        archs=" $(dpkg --print-architecture) $(dpkg --print-foreign-architectures | tr '\n' ' ')"
        installable=()
        for deb in "$@"; do
            [ "$(dpkg-deb -f "$deb" Package)" != taskdrop ] || continue # one architecture only
            case "$archs" in *" $(dpkg-deb -f "$deb" Architecture) "*) installable+=("$deb") ;; esac
        done
        set -- "${installable[@]}"
        packages=$(for deb in "$@"; do
                       echo "$(dpkg-deb -f "$deb" Package):$(dpkg-deb -f "$deb" Architecture)"
                   done)
        [ "$(for deb in "$@"; do dpkg-deb -f "$deb" Architecture; done | sort -u | wc -l)" -ge 2 ] ||
            { echo "FAILED: dpkg here takes only one of the architectures"; exit 1; }
        trap 'apt-get purge -y -qq $packages >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
        for p in $packages; do
            dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
                { echo "FAILED: $p is not installed beside the others"; exit 1; }
        done
        for deb in "$@"; do
            [ "$(dpkg-deb -f "$deb" Package)" = libtaskdrop1 ] || continue
            so="$(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' |
                  grep '/libtaskdrop\.so\.1$')"
            [ -e "$so" ] || { echo "FAILED: $so is missing"; exit 1; }
            # With a merged /usr the cache names /lib/TRIPLE/... instead.
            ldconfig -p | grep -E " => (/usr)?${so#/usr}\$" >/dev/null ||
                { echo "FAILED: ldconfig does not know $so"; exit 1; }
        done
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $packages >/dev/null
        for p in $packages; do
            ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
                { echo "FAILED: $p is still installed"; exit 1; }
        done
        echo "passed: $(echo $packages) installed side by side and purged"
        passed=$((passed + 1))
    fi
    ;;
*) echo "usage: install_test.sh prefix BUILD-DIR | debs DEB... | cross-debs TRIPLE DEB..." \
        "| multiarch DEB..." >&2
   exit 2 ;;
esac
echo "install: $passed passed, 0 failed"
