import os
import sys
import textwrap

import pytest

# Plain helpers live in support.py beside this file; make it importable whatever the import mode.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kavle  # noqa: E402
from support import run_interpreter  # noqa: E402


@pytest.fixture(scope="session")
def internal_fault():
    """The panic exception type, obtained the only way a caller can: by catching it."""
    try:
        kavle.PmeRecip((3, 8, 8), (1.0, 1.0, 1.0), 1.0)
    except Exception as e:  # pragma: no cover - a wrong base class is a failure
        pytest.fail(f"the grid-size fault derives from Exception: {e!r}")
    except BaseException as e:
        return type(e)
    pytest.fail("PmeRecip((3, 8, 8), ...) did not fault")


@pytest.fixture
def recip():
    return kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)


@pytest.fixture
def run_python(tmp_path):
    """Runs a script in a fresh interpreter that imports the same kavle as this one.

    Inherited KAVLE_* settings are removed so that every case states its own."""
    counter = [0]

    def run(code, env=None):
        counter[0] += 1
        script = tmp_path / f"script_{counter[0]}.py"
        script.write_text(textwrap.dedent(code))
        return run_interpreter([str(script)], env)

    return run
