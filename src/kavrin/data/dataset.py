"""The user's data set: `LocalDataSet`, with its preprocessing pipeline and analysis methods."""

from __future__ import annotations

import os

from kavrin.data.base import DataSetBase
from kavrin.data.exploration.base import DataExplorer
from kavrin.data.feature_selection.base import FeatureSelection
from kavrin.data.outlier_detection.base import OutlierDetection
from kavrin.data.preprocessing.base import Preprocessing
from kavrin.data.subsampling.base import SubSampling
from kavrin.utils.argcheck import check_exact, typed
from kavrin.utils.forwarding import Target, forward  # noqa: F401  (each analysis method's entry)
from kavrin.utils.naming import safe_file_part

# The helper objects that the analysis and step-recording methods hand their calls to.
EXPLORER = Target("_LocalDataSet__explorer")
PREPROCESSING = Target("_LocalDataSet__preprocessing")
FEATURE_SELECTION = Target("_LocalDataSet__feature_selection")
OUTLIER_DETECTION = Target("_LocalDataSet__outlier_detection")
SUBSAMPLING = Target("_LocalDataSet__subsampling")


class LocalDataSet(DataSetBase):
    """A tabular data set: its table, column roles, partitions, preprocessing and analyses.

    Parameters
    ----------
    name : str, default="dataset"
        The data set's name, which every analysis puts into its result.
    experiment_name : str, default="default"
        The tracking-store experiment the data set belongs to.

    Examples
    --------
    >>> from kavrin.data.dataset import LocalDataSet
    >>> ds = LocalDataSet(name="housing")
    >>> ds.load("CaliforniaHousing")
    >>> ds.set_random_split(test_ratio=0.2, random_state=0)
    >>> ds.target_feature_name, ds.task_type
    ('MedHouseVal', 'Regression')
    """

    @typed
    def __init__(self, name: str = "dataset", experiment_name: str = "default"):
        super().__init__(name=name, experiment_name=experiment_name)
        self.__explorer = DataExplorer(dataset=self)
        self.__preprocessing = Preprocessing(dataset=self)
        self.__feature_selection = FeatureSelection(dataset=self)
        self.__outlier_detection = OutlierDetection(dataset=self)
        self.__subsampling = SubSampling(dataset=self)
        self._init_mlflow_settings()

    # Analysis and step-recording methods are declared with ``kavrin.utils.forwarding.forward``
    # (see that module), each as its analysis class lands:
    #
    #     @forward(EXPLORER, EDA1D.run)
    #     def eda_1d(self, feature: str, dataset: str = "main", ...): ...
    #
    # beside ``eda_1d = runs(EDA1D)`` on the helper.

    # -- preprocessing pipeline -------------------------------------------------------------

    def _discard_preprocessing(self):
        self.__preprocessing.reset()

    def _transform_raw(self, frame):
        return self.__preprocessing.transform(frame)

    def _preprocess_data(self):
        """Transform every extra data set from its raw table with the fitted steps."""
        raw_extra = self.raw_extra_data
        for name in self.get_extra_data_list():
            self._set_extra_data(name=name, data=self.__preprocessing.transform(raw_extra[name]))

    def get_preprocessor(self):
        """Get preprocessor.

        Returns
        -------
        Preprocessing
            The data set's preprocessing helper itself (not a copy).
        """
        return self.__preprocessing

    def reset_preprocess(self):
        """Remove all previous preprocess steps.

        The data and every extra data set return to their raw tables.
        """
        self.__preprocessing.reset()
        self._set_data()
        self._set_extra_data()

    def preprocess(self):
        """Preprocess the internal raw data and extra data based on existing settings.

        The recorded steps are fitted, in order, from the raw table; the result becomes the
        data, and every extra data set is transformed from its raw table with the fitted
        steps. A step that fails leaves the data and the extra data as they were.
        """
        self._require_data()
        raw = self.to_df(raw_data=True)
        snapshot, fitted = self._snapshot(), self.__preprocessing.fitted_steps
        extra_before = {name: self._partition(name)[0] for name in self.get_extra_data_list()}
        self.__preprocessing.preprocess(raw)
        try:
            self._preprocess_data()
        except BaseException:
            # No half-applied preprocessing: the data, the extra data and the fitted steps go back.
            self._restore(snapshot)
            self.__preprocessing._restore_fitted(fitted)
            for name, table in extra_before.items():
                self._set_extra_data(name=name, data=table)
            raise

    def transform(self, data):
        """Convert raw data to preprocessed data.

        Parameters
        ----------
        data : pandas.DataFrame
            A table with the raw table's columns.

        Returns
        -------
        pandas.DataFrame
            The table with the fitted preprocessing steps applied, its rows under the
            row index of ``data``.
        """
        return self.__preprocessing.transform(data)

    def inverse_transform(self, data):
        """Convert preprocessed data to raw data.

        Parameters
        ----------
        data : pandas.DataFrame
            A table with the columns of the data.

        Returns
        -------
        pandas.DataFrame
            The table with the fitted preprocessing steps undone, its rows under the
            row index of ``data``.
        """
        return self.__preprocessing.inverse_transform(data)

    def save_preprocessing(self, path_or_buf, run_id):
        """Save the preprocessing steps to file.

        The file is a pickle, uploaded into the artifacts of the tracking run ``run_id``.

        Parameters
        ----------
        path_or_buf : str, path-like or None
            The path, to which ".pkl" is appended; None writes a file named after the data
            set (made safe as a file name) in the current folder.
        run_id : str
            The tracking run that receives the file.
        """
        check_exact("run_id", run_id, str)
        path = "./" + safe_file_part(self.name, default="dataset", suffix=".pkl") + ".pkl"
        if path_or_buf is not None:
            path = os.fspath(path_or_buf) + ".pkl"
        self.__preprocessing.save(path)
        self.mlflow_client.log_artifact(run_id, path)

    def load_preprocessing(self, path_or_buf):
        """Load preprocessing steps from a saved file.

        The file is a pickle: loading it runs code named in it, so load only files that you
        wrote or otherwise trust. The data are not changed until :meth:`preprocess`.

        Parameters
        ----------
        path_or_buf : str or path-like
            The file written by :meth:`save_preprocessing` (".pkl" included).
        """
        self.__preprocessing.load(path_or_buf)
