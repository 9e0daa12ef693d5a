"""The helper host probe_host (tests/support/probe_host.cpp) as the Python
suites start it."""


class Host:
    """probe_host, run natively or through a Wine launcher."""

    def __init__(self, probe, library, wine):
        self.probe, self.library, self.wine = probe, library, wine

    def path(self, p):
        # Wine sees the Unix file system as drive Z:.
        return "Z:" + p.replace("/", "\\") if self.wine else p

    def command(self, *args):
        cmd = [self.probe, *args]
        return [self.wine, *cmd] if self.wine else cmd

    def contend(self, folder, process, threads, seconds, log, retry_ms=0):
        return self.command("contend", self.path(self.library), self.path(folder),
                            str(process), str(threads), f"{seconds}s", self.path(log),
                            *([str(retry_ms)] if retry_ms else []))

    def consume(self, folder, seconds, log):
        return self.command("consume", self.path(folder), str(seconds), self.path(log))
