"""The user's data set: `LocalDataSet`, with its preprocessing pipeline and analysis methods."""

from __future__ import annotations

import os
import shutil
from typing import List, Tuple, Union  # noqa: F401  (annotation texts of the front methods)

import numpy as np

from kavrin.data.base import DataSetBase
from kavrin.data.data_tests.drift import DataDriftTest
from kavrin.data.exploration.base import DataExplorer
from kavrin.data.exploration.eda_1d import EDA1D
from kavrin.data.exploration.eda_2d import EDA2D
from kavrin.data.exploration.eda_3d import EDA3D
from kavrin.data.exploration.eda_correlation import EDACorrelation
from kavrin.data.exploration.eda_pca import EDAPCA
from kavrin.data.exploration.eda_umap import EDAUMAP
from kavrin.data.exploration.summary import DataSummary
from kavrin.data.feature_selection.base import FeatureSelection
from kavrin.data.feature_selection.correlation import FeatureSelectCORR
from kavrin.data.feature_selection.rcit import FeatureSelectRCIT
from kavrin.data.feature_selection.xgb_pfi import FeatureSelectXGBPFI
from kavrin.data.outlier_detection.base import OutlierDetection
from kavrin.data.outlier_detection.cblof import ODCBLOF
from kavrin.data.outlier_detection.isolation_forest import ODIsolationForest
from kavrin.data.outlier_detection.pca import ODPCA
from kavrin.data.preprocessing.base import Preprocessing
from kavrin.data.preprocessing.binning import NumericalBinning
from kavrin.data.preprocessing.encoding import CategoricalEncoding
from kavrin.data.preprocessing.imputation import DataImputation
from kavrin.data.preprocessing.scaling import NumericalScaling
from kavrin.data.subsampling.base import SubSampling
from kavrin.data.subsampling.random_sampling import SubsampleRandom
from kavrin.utils import store
from kavrin.utils.argcheck import check_exact, typed
from kavrin.utils.forwarding import Target, forward
from kavrin.utils.naming import safe_file_part

# The helper objects that the analysis and step-recording methods hand their calls to.
EXPLORER = Target("_LocalDataSet__explorer")
PREPROCESSING = Target("_LocalDataSet__preprocessing")
FEATURE_SELECTION = Target("_LocalDataSet__feature_selection")
OUTLIER_DETECTION = Target("_LocalDataSet__outlier_detection")
SUBSAMPLING = Target("_LocalDataSet__subsampling")
DATA_TESTING = Target("_LocalDataSet__data_testing")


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
        self.__data_testing = DataDriftTest(dataset=self)
        self._init_mlflow_settings()
        self.plot = self.eda_1d

    # Analysis and step-recording methods are declared with ``kavrin.utils.forwarding.forward``
    # (see that module), beside ``eda_1d = runs(EDA1D)`` and the like on the helpers.

    # -- exploration ----------------------------------------------------------------------------

    @forward(EXPLORER, DataSummary.run)
    def summary(self, dataset: str = "main"): ...

    @forward(EXPLORER, EDA1D.run)
    def eda_1d(self, feature: str, dataset: str = "main", plot_type: str = "density", bins: int = 10,
               sample_size: int = None, random_state: int = 0): ...

    @forward(EXPLORER, EDA2D.run)
    def eda_2d(self, feature_x: str, feature_y: str, feature_color: str = None, dataset: str = "main",
               sample_size: int = None, smoother_order: int = None, random_state: int = 0): ...

    @forward(EXPLORER, EDA3D.run)
    def eda_3d(self, feature_x: str, feature_y: str, feature_z: str, feature_color: str = None,
               dataset: str = "main", sample_size: int = 1000, random_state: int = 0): ...

    @forward(EXPLORER, EDACorrelation.run)
    def eda_correlation(self, features: Union[Tuple, List] = None, dataset: str = "main",
                        method: str = "pearson", sample_size: int = None, random_state: int = 0): ...

    @forward(EXPLORER, EDAPCA.run)
    def eda_pca(self, features: Union[Tuple, List] = None, n_components: int = None, dataset: str = "main",
                sample_size: int = None, categorical_encoding: str = "ordinal", random_state: int = 0): ...

    @forward(EXPLORER, EDAUMAP.run)
    def eda_umap(self, features: Union[Tuple, List] = None, n_neighbors: int = 15, n_components: int = 2,
                 metric: str = "euclidean", dataset: str = "main", sample_size: int = None,
                 categorical_encoding: str = "ordinal", random_state: int = 0): ...

    # -- feature selection ---------------------------------------------------------------------

    @forward(FEATURE_SELECTION, FeatureSelectCORR.run)
    def feature_select_corr(self, dataset: str = "train", method: str = "pearson", threshold: float = 0.2,
                            random_state: int = 0): ...

    @forward(FEATURE_SELECTION, FeatureSelectXGBPFI.run)
    def feature_select_xgbpfi(self, dataset: str = "train", n_repeats: int = 10, threshold: float = 0.1,
                              random_state: int = 0): ...

    @forward(FEATURE_SELECTION, FeatureSelectRCIT.run)
    def feature_select_rcit(self, dataset: str = "train", threshold: float = 1e-6, n_fourier: int = 25,
                            n_fourier2: int = 5, n_forwards: int = 2, random_state: int = 0): ...

    # -- outlier detection and subsampling -----------------------------------------------------

    @forward(OUTLIER_DETECTION, ODPCA.run)
    def detect_outlier_pca(self, dataset: str = "main", threshold: float = 0.99,
                           cumulative_variance_threshold: float = 0.9, method: str = "mahalanobis",
                           sparse_pca: bool = False, alpha: float = 1.0, random_state: int = 0): ...

    @forward(OUTLIER_DETECTION, ODIsolationForest.run)
    def detect_outlier_isolation_forest(self, dataset: str = "main", threshold: float = 0.99,
                                        n_estimators: int = 100): ...

    @forward(OUTLIER_DETECTION, ODCBLOF.run)
    def detect_outlier_cblof(self, dataset: str = "main", threshold: float = 0.99, method: str = "kmeans",
                             n_clusters: int = 10, cluster_threshold: float = 0.1, use_weights: bool = False,
                             random_state: int = 0): ...

    @forward(SUBSAMPLING, SubsampleRandom.run)
    def subsample_random(self, dataset: str = "main", sample_size: Union[int, float] = 0.2, shuffle: bool = True,
                         stratify: str = None, random_state: int = 0): ...

    @forward(DATA_TESTING, DataDriftTest.run, method="run")
    def data_drift_test(self, dataset1: str = "train", dataset2: str = "test",
                        sample_idx1: Union[Tuple[int], np.ndarray] = None,
                        sample_idx2: Union[Tuple[int], np.ndarray] = None, name1: str = None, name2: str = None,
                        distance_metric: str = "PSI", psi_method: str = "uniform", psi_bins: int = 10): ...

    # -- preprocessing pipeline -------------------------------------------------------------

    @forward(PREPROCESSING, DataImputation.run, returns=False)
    def impute_missing(self, features=None, dataset: str = "main", method: str = "mean", fill_value=None,
                       missing_values=np.nan, special_values=None, add_indicators=True): ...

    @forward(PREPROCESSING, NumericalScaling.run, returns=False)
    def scale_numerical(self, features=None, dataset: str = "main", method: str = "minmax",
                        minmax_range: tuple | None = (0, 1), n_quantiles: int = 1000): ...

    @forward(PREPROCESSING, NumericalBinning.run, returns=False)
    def bin_numerical(self, features=None, dataset: str = "main", method: str = "uniform",
                      bins: Union[int, dict] = 10): ...

    @forward(PREPROCESSING, CategoricalEncoding.run, returns=False)
    def encode_categorical(self, features=None, dataset: str = "main", method: str = "ordinal",
                           target: str = None): ...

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

        The file is a pickle, uploaded into the artifacts of the tracking run ``run_id``. It is
        written under a temporary name and then put in place, so a process stopped while
        saving leaves the file saved there before as it was.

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
        client = self.mlflow_client
        with store.registration_lock(client), store.staging_folder(client) as folder:
            staged = os.path.join(folder, os.path.basename(path))
            shutil.copyfile(path, staged)
            store.put_artifacts(client, client.get_run(run_id), staged)

    def load_preprocessing(self, path_or_buf):
        """Load preprocessing steps from a saved file.

        The file is a pickle: loading it runs code named in it, so load only files that you
        wrote or otherwise trust. The data are not changed until :meth:`preprocess`. Steps
        fitted by an earlier version transform, forward and back, as they did when the file
        was saved (missing values included); loading says so, naming them, and
        :meth:`preprocess` fits them again with the current treatment.

        Parameters
        ----------
        path_or_buf : str or path-like
            The file written by :meth:`save_preprocessing` (".pkl" included).
        """
        self.__preprocessing.load(path_or_buf)
