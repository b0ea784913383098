"""The dashboard's own widgets: the browser file upload and the table widgets."""

from __future__ import annotations

from kavrin.dashboard.custom_widgets.file_input import KavrinFileInput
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
]
