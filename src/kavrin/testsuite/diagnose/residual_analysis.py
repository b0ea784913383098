"""Residuals of a model on a random subsample, against one column of the data set or the prediction."""

from __future__ import annotations

import numpy as np
import pandas as pd
import vizorane as vz

from kavrin.data.utils.checks import _holds_numbers
from kavrin.data.utils.dates import UnreadableDates, feature_dates, feature_reading, is_date
from kavrin.testsuite.base import TestBase
from kavrin.testsuite.utils.metrics import reference_prediction
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import DATE
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import unknown_feature_message


def random_subsample(n_rows, sample_size, random_state):
    """Positions of at most ``sample_size`` of ``n_rows`` rows.

    With more rows than ``sample_size``, NumPy's global generator is seeded with
    ``random_state`` and that many distinct positions are drawn, kept in draw order;
    otherwise every position is taken in order and the generator is left alone.
    """
    if n_rows > sample_size:
        np.random.seed(random_state)
        return np.random.choice(n_rows, sample_size, replace=False)
    return np.arange(n_rows)


class ResidualAnalysis(TestBase):
    """Residual diagnosis of one model on one data set: residuals against a variable.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_residual"

    @typed
    def run(self, features: str = None, use_prediction: bool = False, dataset: str = "test",
            sample_size: int = 2000, random_state: int = 0):
        """Plot the model's residuals on a random subsample against one column or the prediction.

        The residual of a sample is its target minus the model's prediction: the predicted
        value for regression, the predicted probability of label 1 for classification (so
        classification residuals lie between -1 and 1). The model predicts the whole
        partition; the residuals of at most ``sample_size`` randomly chosen samples are
        kept and drawn.

        Parameters
        ----------
        features : str, default=None
            The column to plot the residuals against: any column of the data set, inactive
            ones and the target included. Required unless ``use_prediction`` is true.
        use_prediction : bool, default=False
            Plot the residuals against the prediction instead; ``features`` is then ignored.
        dataset : {"main", "train", "test"}, default="test"
            Partition to analyse; an extra data set's name is accepted too.
        sample_size : int, default=2000
            Largest number of samples kept. A larger partition is subsampled at random
            (NumPy's global generator is seeded with ``random_state``).
        random_state : int, default=0
            Seed of the subsample.

        Returns
        -------
        ValidationResult
            Result with key "diagnose_residual":

            - ``value``: the x variable's name (the column name, or "prediction") mapped to
              the x values, then "Residual" mapped to the residuals, in subsample order;
            - ``table``: the same two columns as a data frame;
            - ``options``: the scatter chart of the residuals against the x variable.

        Notes
        -----
        Residuals are unweighted, whatever the data set's sample weights.

        Examples
        --------
        >>> result = ResidualAnalysis(ds, model).run(features="age")  # doctest: +SKIP
        >>> result.table.head()  # doctest: +SKIP
        """
        inputs = {
            "dataset": dataset,
            "features": features,
            "random_state": random_state,
            "sample_size": sample_size,
            "use_prediction": use_prediction,
        }
        data = self.dataset.get_data(dataset=dataset, active_sample=True, active_feature=False)
        X, y, _ = self._checked_data(dataset)
        prediction = reference_prediction(self.model, self.dataset.task_type, X)

        positions = random_subsample(X.shape[0], sample_size, random_state)
        selected_prediction = prediction[positions]
        residuals = np.ravel(np.asarray(y)[positions]) - np.ravel(selected_prediction)
        if use_prediction:
            x_name, x_values = "prediction", selected_prediction
        else:
            all_names = list(self.dataset.all_feature_names)
            if features is None:
                raise ValueError("Invalid argument for features: name the feature to plot the residuals against, "
                                 "or set use_prediction. The data set's features are: " + ", ".join(all_names) + ".")
            if features not in all_names:
                raise ValueError("Invalid argument for features: " + unknown_feature_message(features, all_names))
            x_name, x_values = features, data[positions][:, all_names.index(features)]

        value = {x_name: x_values, "Residual": residuals}
        table = pd.DataFrame(value)
        chart = vz.scatterplot(x=self._drawn(x_name, x_values, use_prediction), y=residuals, sampling=True)
        chart.set_xaxis(axis_name=x_name)
        chart.set_yaxis(axis_name="Residual")
        chart.set_title("Residual Plot")
        chart.set_tooltip(precision=4)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=chart.render())

    def _drawn(self, feature, values, use_prediction):
        """``values`` as the chart places them: a date feature's values read as the whole
        feature's dates, on a time axis in date order, as the data exploration draws them:
        texts as their dates, and date-times held in several zones at the clock times they
        show (values that do not all read as dates are drawn as they are, and so are numbers,
        such as the codes of encoded dates, which would read as instants of 1970)."""
        if use_prediction:
            return values
        names = list(self.dataset.all_feature_names)
        if self.dataset.all_feature_types[names.index(feature)] != DATE:
            return values
        if not any(isinstance(value, str) for value in values) and (
                _holds_numbers(values) or not any(is_date(value) for value in values)):
            return values
        try:
            return feature_dates(pd.Series(values, dtype=object), feature_reading(self.dataset, feature),
                                 feature).to_numpy()
        except UnreadableDates:
            return values
