"""The dashboard's own widgets: the browser file upload, the table widgets and the registry widget."""

from __future__ import annotations

from kavrin.dashboard.custom_widgets.file_input import KavrinFileInput
from kavrin.dashboard.custom_widgets.registry import RegistryWidget
from kavrin.dashboard.custom_widgets.tables import (
    KavrinDatasetTable,
    KavrinRegisterDataTable,
    KavrinRegisteredDataTable,
    KavrinRegisteredTable,
    KavrinRegisterTable,
    KavrinRowSelectableTable,
    KavrinSelectDatasetTable,
    KavrinSimpleTable,
)

__all__ = [
    "KavrinFileInput",
    "KavrinSimpleTable",
    "KavrinRowSelectableTable",
    "KavrinRegisterTable",
    "KavrinRegisteredTable",
    "KavrinSelectDatasetTable",
    "KavrinDatasetTable",
    "KavrinRegisterDataTable",
    "KavrinRegisteredDataTable",
    "RegistryWidget",
]
