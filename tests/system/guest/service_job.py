#!/usr/bin/python3
"""Runs inside a booted Debian guest, as root, with systemd as init: the
README's systemd steps as written (readme_steps.sh, from /job/src, where
build/packages/ holds the Debian packages), then the unit through its
life: tasks from a member of the group, a reload, a watch frozen until the
watchdog kills it, a stop; an instance with `exec =` and `writable =`, one
with `user =`; and the generator's lines for folders that cannot work.
It only acts and records: each step's facts go to /job/facts.json, and the
suite on the host judges them."""
import json
import os
import subprocess
import time

FACTS = {}
UNIT = "taskdrop-watch@tasks.service"


def sh(cmd, timeout=120):
    try:
        r = subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=timeout)
        return {"cmd": cmd, "rc": r.returncode, "out": r.stdout, "err": r.stderr}
    except subprocess.TimeoutExpired as e:
        return {"cmd": cmd, "rc": "timeout", "out": str(e.stdout), "err": str(e.stderr)}


def show(unit):
    r = sh(f"systemctl show {unit} -p ActiveState,SubState,Result,MainPID,NRestarts,"
           "StatusText,ExecMainStatus,ExecMainCode")
    return dict(line.split("=", 1) for line in r["out"].splitlines() if "=" in line)


def wait(predicate, seconds):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.2)


def journal(unit):
    return sh(f"journalctl -q -o cat -u {unit} --no-pager")["out"]


def save(folder, first, count, as_user="writer"):
    """count tasks saved by a member of the group; their file names."""
    names = []
    for n in range(first, first + count):
        r = sh(f"runuser -u {as_user} -- taskdrop save --retry 100 {folder} {n} task{n} "
               f"text 1.5 0 0 0 {n} note")
        if r["rc"] == 0:
            names.append(os.path.basename(r["out"].strip()))
        else:
            FACTS.setdefault("save_failures", []).append(r)
    return names


def claimed(folder, names):
    present = set(os.listdir(folder)) if os.path.isdir(folder) else set()
    return all(n in present for n in names)


def record(step, **facts):
    FACTS[step] = facts
    with open("/job/facts.json", "w") as f:
        json.dump(FACTS, f, indent=1)


def main():
    # The README's steps as written.
    steps = sh("cd /job/src && bash -ex /job/readme_steps.sh", timeout=300)
    state = wait(lambda: show(UNIT).get("StatusText") and show(UNIT), 15) or show(UNIT)
    record("readme", steps=steps, state=state, journal=journal(UNIT),
           dropin=sh("systemctl cat " + UNIT)["out"])

    sh("useradd --create-home --groups tasks writer")
    names = save("/srv/tasks/in", 1, 5)
    wait(lambda: claimed("/srv/tasks/taken", names), 30)
    record("tasks", names=names, taken=sorted(os.listdir("/srv/tasks/taken")),
           waiting=sorted(os.listdir("/srv/tasks/in")), journal=journal(UNIT))

    before = show(UNIT)
    reload = sh("systemctl reload " + UNIT)
    wait(lambda: show(UNIT).get("SubState") == "running", 15)
    names2 = save("/srv/tasks/in", 10, 3)
    wait(lambda: claimed("/srv/tasks/taken", names2), 30)
    record("reload", before=before, reload=reload, after=show(UNIT), names=names2,
           taken=sorted(os.listdir("/srv/tasks/taken")))

    # The watchdog, shortened for the test; the restart delay too.
    os.makedirs(f"/etc/systemd/system/{UNIT}.d", exist_ok=True)
    with open(f"/etc/systemd/system/{UNIT}.d/90-test-watchdog.conf", "w") as f:
        f.write("[Service]\nWatchdogSec=4\nRestartSec=1\n")
    sh("systemctl daemon-reload")
    sh("systemctl restart " + UNIT)
    frozen = show(UNIT)
    stop = sh(f"kill -STOP {frozen.get('MainPID')}")
    began = time.monotonic()
    names3 = save("/srv/tasks/in", 20, 5)
    restarted = wait(lambda: (lambda s: s.get("MainPID") not in ("0", frozen.get("MainPID"))
                              and s.get("SubState") == "running" and s)(show(UNIT)), 60)
    seconds = time.monotonic() - began
    wait(lambda: claimed("/srv/tasks/taken", names3), 30)
    record("watchdog", frozen=frozen, stop=stop, restarted=restarted, seconds=seconds,
           names=names3, taken=sorted(os.listdir("/srv/tasks/taken")),
           waiting=sorted(os.listdir("/srv/tasks/in")), journal=journal(UNIT),
           manager=sh("journalctl -q -o cat _PID=1 --no-pager")["out"])

    stop = sh("systemctl stop " + UNIT)
    record("stop", stop=stop, state=show(UNIT), journal=journal(UNIT))

    # `exec =` with `writable =`, as the dynamic user; the command also tries
    # to write where the settings do not let it (a folder anyone may write,
    # so that only the sandbox can refuse).
    sh("install -d -g tasks -m 2775 /srv/jobs /srv/jobs/in /srv/jobs/taken /srv/out")
    sh("install -d -m 1777 /srv/elsewhere")
    with open("/usr/local/bin/record-task", "w") as f:
        f.write('#!/bin/sh\n'
                'echo "$(id -u) $(id -un) $(basename "$TASKDROP_FILE")" >>/srv/out/done.log\n'
                'touch /srv/elsewhere/"$(basename "$TASKDROP_FILE")" 2>>/srv/out/denied.log '
                '&& echo "wrote /srv/elsewhere" >>/srv/out/denied.log\n'
                'touch /etc/taskdrop/written 2>>/srv/out/denied.log '
                '&& echo "wrote /etc" >>/srv/out/denied.log\n'
                'exit 0\n')
    os.chmod("/usr/local/bin/record-task", 0o755)
    with open("/etc/taskdrop/jobs.conf", "w") as f:
        f.write("folder = /srv/jobs/in\nclaim = /srv/jobs/taken\ngroup = tasks\n"
                'exec = /usr/local/bin/record-task "$TASKDROP_FILE"\n'
                "writable = /srv/out\ninterval = 200\n")
    sh("systemctl daemon-reload")
    start = sh("systemctl start taskdrop-watch@jobs")
    running = show("taskdrop-watch@jobs")
    uid = sh(f"ps -o uid= -p {running.get('MainPID')}")["out"].strip()
    names4 = save("/srv/jobs/in", 30, 6)
    wait(lambda: len(open("/srv/out/done.log").read().splitlines()) >= len(names4)
         if os.path.exists("/srv/out/done.log") else False, 30)
    time.sleep(1)  # a task run twice would show now
    sh("systemctl stop taskdrop-watch@jobs")
    read = lambda p: open(p).read() if os.path.exists(p) else None  # noqa: E731
    record("exec", start=start, running=running, uid=uid, names=names4,
           done=read("/srv/out/done.log"), denied=read("/srv/out/denied.log"),
           elsewhere=sorted(os.listdir("/srv/elsewhere")),
           etc_written=os.path.exists("/etc/taskdrop/written"),
           taken=sorted(os.listdir("/srv/jobs/taken")),
           journal=journal("taskdrop-watch@jobs"), state=show("taskdrop-watch@jobs"))

    # `user =`: a system user made for it, owning the folders.
    sh("adduser --system --group taskdrop")
    sh("install -d -o taskdrop -g tasks -m 2775 /srv/named /srv/named/in /srv/named/taken")
    with open("/etc/taskdrop/named.conf", "w") as f:
        f.write("folder = /srv/named/in\nclaim = /srv/named/taken\njson\nuser = taskdrop\n"
                "group = tasks\ninterval = 200\n")
    sh("systemctl daemon-reload")
    start = sh("systemctl start taskdrop-watch@named")
    running = show("taskdrop-watch@named")
    user = sh(f"ps -o user= -p {running.get('MainPID')}")["out"].strip()
    names5 = save("/srv/named/in", 40, 3)
    wait(lambda: claimed("/srv/named/taken", names5), 30)
    owners = sh("stat -c '%U %G %n' /srv/named/taken/*")["out"]
    sh("systemctl stop taskdrop-watch@named")
    record("user", start=start, running=running, user=user, names=names5,
           taken=sorted(os.listdir("/srv/named/taken")), owners=owners,
           journal=journal("taskdrop-watch@named"))

    # Settings that cannot work, said at daemon-reload: folders with no
    # common folder but /, and a claim folder on another file system.
    sh("install -d -g tasks -m 2775 /srv/split /srv/split/in /srv/split/taken && "
       "mount -t tmpfs -o mode=2775,gid=$(getent group tasks | cut -d: -f3) split "
       "/srv/split/taken")
    with open("/etc/taskdrop/apart.conf", "w") as f:
        f.write("folder = /srv/apart/in\nclaim = /data/taken\njson\n")
    with open("/etc/taskdrop/split.conf", "w") as f:
        f.write("folder = /srv/split/in\nclaim = /srv/split/taken\njson\ngroup = tasks\n")
    mark = sh("date +%s.%N")["out"].strip()
    reload = sh("systemctl daemon-reload")
    time.sleep(1)
    lines = sh(f"journalctl -q -o cat --since=@{mark} --no-pager")["out"]
    start = sh("systemctl start taskdrop-watch@split")
    wait(lambda: show("taskdrop-watch@split").get("SubState") in ("failed", "dead",
                                                                  "auto-restart"), 15)
    record("refused", reload=reload, lines=lines, split=show("taskdrop-watch@split"),
           split_journal=journal("taskdrop-watch@split"))
    sh("systemctl stop taskdrop-watch@split; umount /srv/split/taken")
    record("boot", journal=sh("journalctl -q -b --no-pager -o short-monotonic")["out"])
    return 0


if __name__ == "__main__":
    try:
        main()
    finally:
        with open("/job/facts.json", "w") as f:
            json.dump(FACTS, f, indent=1)
