"""Data preprocessing: imputation, categorical encoding, numerical scaling and binning."""
