import pandas as pd
import pytest

from kavrin.data.utils import builtin
from kavrin.data.utils.builtin import BUILTIN_DATASETS, load_builtin_data
from kavrin.exceptions import CorruptedBuiltInDataset


@pytest.mark.parametrize("name, target", [
    ("BikeSharing", "cnt"), ("TaiwanCredit", "FlagDefault"), ("SimuCredit", "Approved"),
    ("CaliforniaHousing", "MedHouseVal"),
])
def test_each_table_loads_as_a_new_frame(name, target):
    first, second = load_builtin_data(name), load_builtin_data(name=name)
    assert first is not second and first.equals(second)
    assert first.columns[-1] == target and 1000 < first.shape[0] <= builtin.MAX_BUILTIN_ROWS


@pytest.mark.parametrize("name", ["bikesharing", "Demo-BikeShare"])
def test_unknown_names_are_refused(name):
    with pytest.raises(RuntimeError) as info:
        load_builtin_data(name)
    assert str(info.value) == ("The specified data does not exist. The built-in data sets are: BikeSharing, "
                               "TaiwanCredit, SimuCredit, CaliforniaHousing; a registered data set is loaded with "
                               "load_registered_data(name).")


def test_name_must_be_text():
    with pytest.raises(TypeError, match="expected str, got NoneType"):
        load_builtin_data(None)


def test_row_bound_is_inclusive(monkeypatch):
    rows = load_builtin_data("SimuCredit").shape[0]
    monkeypatch.setattr(builtin, "MAX_BUILTIN_ROWS", rows)
    assert load_builtin_data("SimuCredit").shape[0] == rows
    monkeypatch.setattr(builtin, "MAX_BUILTIN_ROWS", rows - 1)
    with pytest.raises(CorruptedBuiltInDataset, match=r"^Invalid data shape\.$"):
        load_builtin_data("SimuCredit")


def test_listed_table_whose_file_is_missing_fails_in_the_reader(monkeypatch, tmp_path):
    monkeypatch.setattr(builtin, "BUILTIN_DATASETS", BUILTIN_DATASETS + ["Gone"])
    with pytest.raises(FileNotFoundError):
        load_builtin_data("Gone")


def test_tables_are_regenerated_exactly_by_the_script():
    import importlib.util
    import pathlib

    script = pathlib.Path(__file__).resolve().parents[3] / "scripts" / "make_builtin_data.py"
    spec = importlib.util.spec_from_file_location("make_builtin_data", script)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    for name, build in module.TABLES.items():
        shipped = load_builtin_data(name)
        pd.testing.assert_frame_equal(pd.read_csv(pd.io.common.StringIO(build().to_csv(index=False))), shipped)
