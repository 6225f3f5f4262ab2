"""Whole restores driven as the desktop client drives them: a backup of a generated tree into
the storage-service double, then REST on `pramvel` over the real libvelmar restores it into a
new folder. The source tree is the oracle. Each restore job runs in a fresh `pramvel`."""

import os
import shutil

import pytest

from e2e_backup import SET, backed_up_store
from treecompare import differences


@pytest.fixture
def backed_up(tmp_path):
    yield from backed_up_store(tmp_path)


def test_full_restore(backed_up, tmp_path):
    store, src = backed_up
    dst = tmp_path / "dst"
    stats = store.restore([(f"/{SET}", dst)], timeout=60)
    assert stats["jobError"]["jobErrorCode"] == 0, stats
    bad = differences(src, dst / SET)
    assert not bad, "\n".join(bad[:30])


@pytest.mark.parametrize("rel", ["a/b", "d/e/same-2.dat"])
def test_restore_of_one_folder_or_file(backed_up, tmp_path, rel):
    store, src = backed_up
    dst = tmp_path / "dst"
    store.restore([(f"/{SET}/{rel}", dst)])
    name = os.path.basename(rel)
    if os.path.isdir(src / rel):
        bad = differences(src / rel, dst / name)
    else:
        one = tmp_path / "one"
        one.mkdir()
        shutil.copy2(src / rel, one / name)
        bad = differences(one, dst)
    assert not bad, "\n".join(bad[:30])


@pytest.mark.parametrize("params", [{}, {"fileRestoreOption": 2}], ids=["default", "skip_asked"])
def test_restore_into_a_folder_holding_some_of_the_files(backed_up, tmp_path, params):
    """A restore over a folder that already holds some of the files replaces them (the job always
    overwrites, whatever option the request names), reuses the folders in place and leaves what
    the backup does not hold alone."""
    store, src = backed_up
    dst = tmp_path / "dst"
    regular = sorted(p.relative_to(src) for p in src.rglob("*") if p.is_file() and not p.is_symlink())
    stale = [next(r for r in regular if len(r.parts) == 1), next(r for r in regular if len(r.parts) > 2)]
    for rel in stale:
        target = dst / SET / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(b"stale copy of " + str(rel).encode())
    (dst / SET / "a" / "kept.txt").write_bytes(b"not in the backup")
    stats = store.restore([(f"/{SET}", dst)], timeout=60, **params)
    assert stats["jobError"]["jobErrorCode"] == 0, stats
    assert differences(src, dst / SET) == ["a/kept.txt: not in the source"]
    assert (dst / SET / "a" / "kept.txt").read_bytes() == b"not in the backup"
