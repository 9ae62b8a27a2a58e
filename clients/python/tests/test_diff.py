"""diff_snapshots on snapshots the real worker took of a changing tree."""

import os
import shutil
import subprocess
import unittest

from helpers import WORKER_PATH, TestCase, write_tree

from qorvane_native import SnapshotDiff, diff_snapshots


def paths(diff: SnapshotDiff) -> dict:
    return {
        "added": [e.path for e in diff.added],
        "removed": [e.path for e in diff.removed],
        "contentChanged": [e.path for e in diff.contentChanged],
        "metadataChanged": [f"{e.path} {','.join(e.fields)}" for e in diff.metadataChanged],
        "unknown": [e.path for e in diff.unknown],
    }


class DiffTest(TestCase):
    def unprivileged_worker(self, d: str) -> "str | None":
        """A worker without root's privileges, so that a directory without
        read permission cannot be listed; None when they cannot be dropped."""
        if os.getuid() != 0:
            return WORKER_PATH
        binary = os.path.join(d, "qorvane-native")
        shutil.copy(WORKER_PATH, binary)
        os.chmod(binary, 0o755)
        wrapper = self.script(d, "as-nobody", f"exec setpriv --reuid=65534 --regid=65534 --clear-groups '{binary}'")
        probe = subprocess.run([wrapper], input=b"", capture_output=True)
        return wrapper if probe.returncode == 0 else None

    def test_reports_what_changed_in_a_real_tree(self) -> None:
        d = self.temp_dir()
        worker = self.unprivileged_worker(d)
        root = os.path.join(d, "tree")
        write_tree(root, {
            "keep.txt": "kept\n",
            "gone.txt": "removed later\n",
            "same-size.txt": "aaaa\n",
            "mode.txt": "chmod later\n",
            "locked/inner.txt": "listed only before\n",
            "sub/deep/file.txt": "unchanged\n",
        })
        os.utime(os.path.join(root, "same-size.txt"), (1_600_000_000, 1_600_000_000))
        w = self.open_worker(worker or WORKER_PATH)
        before = w.snapshot(root).data
        self.assertEqual(before.errors, [])

        with open(os.path.join(root, "new.txt"), "w") as f:
            f.write("added\n")
        os.remove(os.path.join(root, "gone.txt"))
        # Same size, modification time put back: only the digest (and the
        # status-change time, which no one can set) tells.
        with open(os.path.join(root, "same-size.txt"), "w") as f:
            f.write("bbbb\n")
        os.utime(os.path.join(root, "same-size.txt"), (1_600_000_000, 1_600_000_000))
        os.chmod(os.path.join(root, "mode.txt"), 0o444)

        expected = {
            "added": ["new.txt"],
            "removed": ["gone.txt"],
            "contentChanged": ["same-size.txt"],
            "metadataChanged": ["./ mtimeNs,ctimeNs", "mode.txt mode,ctimeNs", "same-size.txt ctimeNs"],
            "unknown": [],
        }
        self.assertEqual(paths(diff_snapshots(before, w.snapshot(root).data)), expected)

        if worker is None:
            self.skipTest("cannot drop root's privileges with setpriv: unreadable directory not checked")
        os.chmod(os.path.join(root, "locked"), 0)
        after = w.snapshot(root).data
        self.assertEqual(len(after.errors), 1)
        self.assertRegex(after.errors[0], r"/tree/locked: Permission denied \(os error 13\)$")
        # The directory and what it held are unknown, never removed or changed.
        self.assertEqual(paths(diff_snapshots(before, after)), {**expected, "unknown": ["locked/", "locked/inner.txt"]})

    def test_a_walk_cut_short_makes_missing_paths_unknown(self) -> None:
        root = self.temp_dir()
        write_tree(root, {"a/1": "1", "a/2": "2", "b/3": "3", "c/4": "4"})
        w = self.open_worker()
        full = w.snapshot(root).data
        cut = w.snapshot(root, max_entries=4).data
        self.assertEqual(cut.errors, ["batas 4 entri tercapai"])
        kept = {e.path for e in cut.entries}
        missing = [e.path for e in full.entries if e.path not in kept]
        self.assertTrue(missing)
        # A request stopped early (deadline, cancel) is cut short the same way.
        stopped = cut._replace(errors=[], complete=False, interrupted="deadline")
        for name, diff, side in (
            ("cut after", diff_snapshots(full, cut), "before"),
            ("cut before", diff_snapshots(cut, full), "after"),
            ("stopped after", diff_snapshots(full, stopped), "before"),
        ):
            with self.subTest(name):
                d = paths(diff)
                self.assertEqual((d["added"], d["removed"]), ([], []))
                self.assertEqual(d["unknown"], missing)
                self.assertTrue(all(getattr(u, side) is not None for u in diff.unknown))

    def test_lists_paths_in_the_workers_byte_order(self) -> None:
        root = self.temp_dir()
        w = self.open_worker()
        before = w.snapshot(root).data
        write_tree(root, {"\U0001F600": "", "\uE000": "", "z": "", "a.txt": "", "a/b": ""})
        diff = diff_snapshots(before, w.snapshot(root).data)
        # "." (2E) < "/" (2F): a.txt before a/; U+E000 before U+1F600 as in UTF-8.
        self.assertEqual([e.path for e in diff.added], ["a.txt", "a/", "a/b", "z", "\uE000", "\U0001F600"])


if __name__ == "__main__":
    unittest.main()
