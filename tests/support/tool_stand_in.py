#!/usr/bin/python3
"""Stand-ins for the helm and kubectl programs, for tests. The fixture
(tool_stand_in.h) installs small wrappers named helm and kubectl in a
temporary folder put first on PATH; each runs this script with the program's
name as its first argument.

State lives in the folder named by the environment variable STAND_IN_DIR:

  scenario.json  written by the test: {"repositories": [{"name", "url"}],
                 "charts": ["repo/chart@version", ...] (charts that
                 "show chart" finds; "repo/chart" alone matches any version),
                 "releases": {"namespace/name": {"status", "version",
                 "values", "chart"}}, "rules": [...]}
  state.json     the model as the runs change it (created from the
                 scenario by the first run)
  calls.jsonl    one line per run: {"program", "args", "stdin", "env", "pid",
                 "kubeconfig", "values_file"} (the KUBECONFIG file's text,
                 and the last --values file's text and mode, during the run)

A rule answers a run before the model does: {"program", "args": [...],
"stdout", "stderr", "exit", "hang", "times"} ("program" defaults to helm;
"stdout_hex" and "stderr_hex" give bytes that are not text). Its "args"
match the start of the arguments after a leading context flag, "*" matching
any one argument; "hang" sleeps until killed;
"times" limits how often the rule answers. A run that neither a rule nor
the model knows exits 97, so an unexpected command fails the test.
"""

import fcntl
import json
import os
import sys
import time

FOLDER = os.environ["STAND_IN_DIR"]
# Environment variables worth recording: what the client sets, and what it
# must keep from helm.
RECORDED_ENV = ("KUBECONFIG", "INSTALLER_HARBOR_PASSWORD", "VIRTUOZZO_PASSWORD")


def path(name):
    return os.path.join(FOLDER, name)


def load_state():
    try:
        with open(path("state.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        pass
    try:
        with open(path("scenario.json"), encoding="utf-8") as f:
            scenario = json.load(f)
    except FileNotFoundError:
        scenario = {}
    scenario.setdefault("repositories", [])
    scenario.setdefault("charts", [])
    scenario.setdefault("releases", {})
    scenario.setdefault("rules", [])
    for rule in scenario["rules"]:
        rule.setdefault("used", 0)
    return scenario


def save_state(state):
    with open(path("state.json.new"), "w", encoding="utf-8") as f:
        json.dump(state, f)
    os.replace(path("state.json.new"), path("state.json"))


def matches(pattern, args):
    if len(pattern) > len(args):
        return False
    return all(p == "*" or p == a for p, a in zip(pattern, args))


def option(args, name, default=None):
    for i, arg in enumerate(args):
        if arg == name and i + 1 < len(args):
            return args[i + 1]
    return default


def options(args, name):
    return [args[i + 1] for i, arg in enumerate(args) if arg == name and i + 1 < len(args)]


class Answer:
    def __init__(self, stdout="", stderr="", code=0):
        self.stdout = stdout.encode() if isinstance(stdout, str) else stdout
        self.stderr = stderr.encode() if isinstance(stderr, str) else stderr
        self.code = code


def rule_answer(rule):
    stdout = bytes.fromhex(rule["stdout_hex"]) if "stdout_hex" in rule else rule.get("stdout", "")
    stderr = bytes.fromhex(rule["stderr_hex"]) if "stderr_hex" in rule else rule.get("stderr", "")
    return Answer(stdout, stderr, rule.get("exit", 0))


def chart_known(state, reference, version):
    for entry in state["charts"]:
        name, _, wanted = entry.partition("@")
        if name == reference and (not wanted or wanted == version):
            return True
    return False


def deploy(state, args, upgrade):
    name, reference = args[1], args[2]
    namespace = option(args, "--namespace", "default")
    key = namespace + "/" + name
    if not upgrade and key in state["releases"]:
        return Answer(stderr="Error: INSTALLATION FAILED: cannot re-use a name that is still in use\n", code=1)
    values = None
    for values_file in options(args, "--values"):
        with open(values_file, encoding="utf-8") as f:
            values = json.load(f)
    version = option(args, "--version", "")
    chart = reference.rsplit("/", 1)[-1]
    state["releases"][key] = {"status": "deployed", "version": version, "values": values,
                              "chart": chart + "-" + version}
    return Answer(stdout="STATUS: deployed\n")


def model(state, args, stdin):
    if args[:2] == ["registry", "login"]:
        return Answer(stdout="Login Succeeded\n")
    if args[:2] == ["repo", "list"]:
        return Answer(stdout=json.dumps(state["repositories"]))
    if args[:2] == ["repo", "add"]:
        name, url = args[2], args[3]
        if any(r["name"] == name for r in state["repositories"]):
            return Answer(stderr="Error: repository name (%s) already exists\n" % name, code=1)
        state["repositories"].append({"name": name, "url": url})
        return Answer(stdout='"%s" has been added to your repositories\n' % name)
    if args[:2] == ["repo", "update"]:
        return Answer(stdout="Update Complete.\n")
    if args[:2] == ["show", "chart"]:
        if chart_known(state, args[2], option(args, "--version", "")):
            return Answer(stdout="name: %s\n" % args[2])
        return Answer(stderr="Error: chart \"%s\" not found\n" % args[2], code=1)
    if args[:1] == ["list"]:
        listed = []
        for key, release in sorted(state["releases"].items()):
            if release["status"] == "deployed":
                namespace, name = key.split("/", 1)
                listed.append({"name": name, "namespace": namespace, "chart": release["chart"],
                               "status": "deployed", "revision": "1"})
        return Answer(stdout=json.dumps(listed))
    if args[:2] in (["get", "values"], ["get", "metadata"]):
        name = args[2]
        key = option(args, "--namespace", "default") + "/" + name
        release = state["releases"].get(key)
        if release is None:
            return Answer(stderr="Error: release: not found\n", code=1)
        if args[1] == "values":
            return Answer(stdout=json.dumps(release["values"]) + "\n")
        namespace = key.split("/", 1)[0]
        return Answer(stdout=json.dumps({"name": name, "chart": release["chart"].rsplit("-", 1)[0],
                                         "version": release["version"], "appVersion": "1.0",
                                         "namespace": namespace, "revision": 1,
                                         "status": release["status"]}) + "\n")
    if args[:1] == ["install"]:
        return deploy(state, args, upgrade=False)
    if args[:1] == ["upgrade"]:
        return deploy(state, args, upgrade=True)
    if args[:2] == ["dependency", "build"]:
        return Answer(stdout="Saving 0 charts\n")
    return None


def kubeconfig_text():
    name = os.environ.get("KUBECONFIG")
    if not name:
        return None
    try:
        with open(name, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def values_file(args):
    """The last values file as helm saw it: its text and its mode bits."""
    named = options(args, "--values")
    if not named:
        return None
    try:
        with open(named[-1], encoding="utf-8") as f:
            return {"text": f.read(), "mode": os.stat(named[-1]).st_mode & 0o777}
    except OSError:
        return None


def kubectl_model(args):
    if args[:1] == ["apply"]:
        return Answer(stdout="serverside-applied\n")
    if args[:2] == ["rollout", "status"]:
        return Answer(stdout='deployment "%s" successfully rolled out\n' % args[3].split("/", 1)[-1])
    return None


def main():
    program, args = sys.argv[1], sys.argv[2:]
    stdin = sys.stdin.buffer.read().decode("utf-8", "replace")
    record = {"program": program, "args": args, "stdin": stdin, "pid": os.getpid(),
              "env": {name: os.environ[name] for name in RECORDED_ENV if name in os.environ},
              "kubeconfig": kubeconfig_text(), "values_file": values_file(args)}
    with open(path("lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        state = load_state()
        # The context flag is global; rules and the model look at what follows it.
        command = args[2:] if args[:1] in (["--kube-context"], ["--context"]) else args
        answer, hang = None, False
        for rule in state["rules"]:
            if rule.get("program", "helm") != program:
                continue
            if matches(rule["args"], command) and ("times" not in rule or rule["used"] < rule["times"]):
                rule["used"] += 1
                hang = rule.get("hang", False)
                answer = rule_answer(rule)
                break
        if answer is None and program == "helm":
            answer = model(state, command, stdin)
        if answer is None and program == "kubectl":
            answer = kubectl_model(command)
        if answer is None:
            answer = Answer(stderr="stand-in %s: nothing scripted for %s\n" % (program, " ".join(args)), code=97)
        save_state(state)
        # Recorded once its effect on the state is saved: a test that sees
        # the call and kills the run at once finds the rule's use counted.
        with open(path("calls.jsonl"), "a", encoding="utf-8") as log:
            log.write(json.dumps(record) + "\n")
    if hang:
        while True:
            time.sleep(60)
    sys.stdout.buffer.write(answer.stdout)
    sys.stderr.buffer.write(answer.stderr)
    sys.exit(answer.code)


if __name__ == "__main__":
    main()
