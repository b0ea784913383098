"""Write the four demonstration tables shipped in ``src/kavrin/data/dataset/``.

The tables are synthetic and deterministic (NumPy's legacy ``RandomState`` with fixed seeds,
whose streams do not change between releases), shaped like the public tables whose names
they carry: the same kinds of columns, types and value ranges, targets with non-linear main
effects and a few pairwise interactions, protected attributes for fairness tests and a few
missing values. Run from the repository root::

    python scripts/make_builtin_data.py
"""

from __future__ import annotations

import pathlib

import numpy as np
import pandas as pd

OUT = pathlib.Path(__file__).resolve().parent.parent / "src" / "kavrin" / "data" / "dataset"


def _sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def _punch_holes(frame, column, count, rng):
    rows = rng.choice(frame.shape[0], size=count, replace=False)
    frame.loc[rows, column] = np.nan


def bike_sharing(n=17379, seed=2011):
    """Hourly bike rentals: regression target "cnt"."""
    rng = np.random.RandomState(seed)
    hour_index = np.arange(n)
    day = hour_index // 24
    hr = hour_index % 24
    yr = (day >= 365).astype(int)
    day_of_year = day % 365
    mnth = np.minimum(day_of_year // 30.5, 11).astype(int) + 1
    season = ((mnth % 12) // 3) + 1  # 1 winter, 2 spring, 3 summer, 4 fall
    weekday = (day + 6) % 7
    holiday = (rng.rand(n // 24 + 1) < 0.03).astype(int)[day]
    workingday = ((weekday >= 1) & (weekday <= 5) & (holiday == 0)).astype(int)
    weather_day = rng.choice([1, 2, 3, 4], size=n // 24 + 1, p=[0.64, 0.27, 0.085, 0.005])[day]
    weathersit = np.where(rng.rand(n) < 0.15, rng.choice([1, 2, 3], size=n), weather_day)
    seasonal = 0.5 - 0.3 * np.cos(2 * np.pi * (day_of_year - 15) / 365)
    daily = -0.06 * np.cos(2 * np.pi * (hr - 3) / 24)
    temp = np.clip(seasonal + daily + rng.normal(0, 0.06, n), 0.02, 1.0)
    atemp = np.clip(temp * 0.92 + 0.04 + rng.normal(0, 0.02, n), 0.0, 1.0)
    hum = np.clip(0.62 + 0.08 * (weathersit - 1) - 0.15 * daily + rng.normal(0, 0.15, n), 0.0, 1.0)
    windspeed = np.clip(rng.gamma(2.2, 0.085, n), 0.0, 0.85)

    commute = 2.0 * np.exp(-((hr - 8) ** 2) / 2.0) + 2.2 * np.exp(-((hr - 17.5) ** 2) / 3.0)
    leisure = 1.9 * np.exp(-((hr - 14) ** 2) / 12.0)
    night = -2.2 * ((hr <= 5) | (hr >= 23))
    hour_effect = np.where(workingday == 1, commute + 0.4 * leisure, leisure) + night
    temp_effect = 2.2 * temp - 2.0 * np.maximum(temp - 0.72, 0.0) ** 2 * 10
    hum_effect = -1.1 * np.maximum(hum - 0.55, 0.0) * (1.0 + temp)  # humid heat hurts more
    weather_effect = np.array([0.0, 0.0, -0.25, -0.95, -1.6])[weathersit]
    log_rate = (
        3.1 + hour_effect + temp_effect + hum_effect + weather_effect
        + 0.45 * yr + np.array([0.0, -0.25, 0.05, 0.1, 0.08])[season]
        - 0.6 * windspeed - 0.1 * holiday
    )
    cnt = rng.poisson(np.exp(log_rate))
    return pd.DataFrame({
        "season": season, "yr": yr, "mnth": mnth, "hr": hr, "holiday": holiday,
        "weekday": weekday, "workingday": workingday, "weathersit": weathersit,
        "temp": temp.round(3), "atemp": atemp.round(3), "hum": hum.round(2),
        "windspeed": windspeed.round(3), "cnt": cnt,
    })


def taiwan_credit(n=10000, seed=2005):
    """Credit-card clients: binary default target "FlagDefault"."""
    rng = np.random.RandomState(seed)
    sex = rng.choice([1, 2], size=n, p=[0.4, 0.6])
    education = rng.choice([1, 2, 3, 4], size=n, p=[0.35, 0.47, 0.16, 0.02])
    marriage = rng.choice([1, 2, 3], size=n, p=[0.46, 0.53, 0.01])
    age = np.clip(np.round(21 + rng.gamma(3.0, 4.8, n) + 4 * (marriage == 1)), 21, 79).astype(int)
    quality = rng.normal(0, 1, n) + 0.25 * (education == 1) - 0.2 * (education == 3)
    limit = np.clip(np.round(np.exp(11.6 + 0.55 * quality + 0.008 * (age - 35) + rng.normal(0, 0.45, n)), -4),
                    10000, 800000)
    distress = -quality + rng.normal(0, 0.8, n)
    pay = {}
    state = np.clip(np.round(distress - 0.6 + rng.normal(0, 0.7, n)), -2, 8)
    for month in range(6, 0, -1):  # PAY_6 is the oldest month
        state = np.clip(np.round(0.65 * state + 0.35 * (distress - 0.6) + rng.normal(0, 0.6, n)), -2, 8)
        pay["PAY_%d" % month] = state.astype(int)
    usage = np.clip(_sigmoid(0.4 * distress + rng.normal(0, 0.9, n)), 0.0, 1.05)
    bills, payments = {}, {}
    for month in range(1, 7):
        bill = np.round(limit * usage * (1 + rng.normal(0, 0.08, n)) - 600 * (month - 1))
        bill = np.where(rng.rand(n) < 0.07, 0, bill)
        bills["BILL_AMT%d" % month] = bill.astype(int)
        paid = np.round(np.maximum(bill, 0) * np.clip(rng.beta(1.2, 6, n) + 0.1 * (pay["PAY_%d" % month] < 1), 0, 1))
        payments["PAY_AMT%d" % month] = paid.astype(int)
    logit = (
        -1.55 + 0.75 * np.maximum(pay["PAY_1"], 0) - 0.25 * (pay["PAY_1"] < 0)
        + 0.25 * np.maximum(pay["PAY_2"], 0) - 0.35 * np.log(limit / 1e5)
        + 0.015 * np.abs(age - 38) + 0.9 * np.maximum(usage - 0.8, 0)
        - 0.4 * (payments["PAY_AMT1"] > 0.1 * np.maximum(bills["BILL_AMT1"], 1))
        + 0.12 * (sex == 1) + 0.3 * np.maximum(pay["PAY_1"], 0) * (usage > 0.7)
    )
    default = (rng.rand(n) < _sigmoid(logit)).astype(int)
    frame = pd.DataFrame({"LIMIT_BAL": limit.astype(int), "SEX": sex, "EDUCATION": education,
                          "MARRIAGE": marriage, "AGE": age})
    for month in range(1, 7):
        frame["PAY_%d" % month] = pay["PAY_%d" % month]
    for month in range(1, 7):
        frame["BILL_AMT%d" % month] = bills["BILL_AMT%d" % month]
    for month in range(1, 7):
        frame["PAY_AMT%d" % month] = payments["PAY_AMT%d" % month]
    frame["FlagDefault"] = default
    _punch_holes(frame, "AGE", 25, rng)
    return frame


def simu_credit(n=10000, seed=2023):
    """Simulated credit approvals with protected attributes: binary target "Approved"."""
    rng = np.random.RandomState(seed)
    race = (rng.rand(n) < 0.35).astype(int)  # 1: the protected group
    gender = (rng.rand(n) < 0.5).astype(int)  # 1: female
    hardship = rng.normal(0, 1, n) + 0.35 * race
    mortgage = np.round(np.clip(np.exp(12.0 + 0.5 * rng.normal(0, 1, n) - 0.15 * race), 2e4, 1.5e6), -2).astype(int)
    balance = np.round(np.clip(rng.gamma(2.0, 2500, n) * np.exp(0.3 * hardship), 0, 60000), 2)
    past_due = np.where(rng.rand(n) < _sigmoid(-2.2 + 0.9 * hardship), np.round(rng.gamma(1.5, 400, n), 2), 0.0)
    delinquency = np.clip(np.round(rng.poisson(np.exp(-1.4 + 0.7 * hardship))), 0, 6).astype(int)
    inquiry = rng.poisson(np.exp(0.2 + 0.35 * hardship)).astype(int)
    open_trade = rng.poisson(4 + 0.6 * np.maximum(-hardship, 0)).astype(int)
    utilization = np.round(np.clip(_sigmoid(-0.6 + 0.9 * hardship + rng.normal(0, 0.7, n)), 0, 1), 4)
    logit = (
        1.4 - 0.55 * delinquency - 1.8 * np.maximum(utilization - 0.55, 0) * 3
        - 0.0004 * past_due - 0.18 * np.minimum(inquiry, 6)
        + 0.35 * np.log(mortgage / 1.5e5) + 0.08 * np.minimum(open_trade, 8)
        - 0.25 * delinquency * (utilization > 0.6) - 0.00002 * balance
    )
    approved = (rng.rand(n) < _sigmoid(logit)).astype(int)
    frame = pd.DataFrame({
        "Mortgage": mortgage, "Balance": balance, "Amount Past Due": past_due,
        "Delinquency Status": delinquency, "Credit Inquiry": inquiry, "Open Trade": open_trade,
        "Utilization": utilization, "Gender": gender, "Race": race, "Approved": approved,
    })
    _punch_holes(frame, "Balance", 30, rng)
    return frame


def california_housing(n=20640, seed=1990):
    """Census block groups: regression target "MedHouseVal" (in 100,000 dollars)."""
    rng = np.random.RandomState(seed)
    centres = np.array([[34.05, -118.25], [37.77, -122.42], [32.72, -117.16], [38.58, -121.49],
                        [36.74, -119.79], [37.34, -121.89]])
    weights = np.array([0.42, 0.2, 0.1, 0.1, 0.1, 0.08])
    which = rng.choice(len(centres), size=n, p=weights)
    rural = rng.rand(n) < 0.18
    lat = np.where(rural, rng.uniform(32.6, 41.9, n), centres[which, 0] + rng.normal(0, 0.35, n))
    lon = np.where(rural, -124.2 + (41.9 - lat) * 0.95 + rng.uniform(0, 3.5, n), centres[which, 1] + rng.normal(0, 0.35, n))
    coast_distance = np.abs(lon - (-124.3 + (42.0 - lat) * 0.78))
    med_inc = np.round(np.clip(rng.lognormal(1.25, 0.45, n) + 0.8 * np.exp(-coast_distance), 0.5, 15.0), 4)
    house_age = np.clip(np.round(rng.normal(29, 12.5, n)), 1, 52).astype(int)
    ave_rooms = np.round(np.clip(3.6 + 0.35 * med_inc + rng.normal(0, 0.8, n) + 1.5 * rural, 1.0, 20.0), 4)
    ave_bedrms = np.round(np.clip(ave_rooms * rng.normal(0.21, 0.02, n), 0.5, 5.0), 4)
    population = np.round(np.clip(rng.lognormal(7.0, 0.7, n) * (0.5 + 0.5 * ~rural), 3, 35000)).astype(int)
    ave_occup = np.round(np.clip(rng.lognormal(1.05, 0.25, n), 0.7, 12.0), 4)
    value = (
        0.45 + 0.42 * med_inc - 0.012 * np.maximum(med_inc - 7.5, 0) ** 2
        + 1.3 * np.exp(-1.6 * coast_distance) * (1 + 0.12 * med_inc)
        + 0.006 * (house_age - 25) * (coast_distance < 0.5) - 0.18 * np.maximum(ave_occup - 3.2, 0)
        + 0.05 * np.sin(lat * 3.0) + rng.normal(0, 0.32, n)
    )
    value = np.round(np.clip(value, 0.15, 5.00001), 5)
    return pd.DataFrame({
        "MedInc": med_inc, "HouseAge": house_age, "AveRooms": ave_rooms, "AveBedrms": ave_bedrms,
        "Population": population, "AveOccup": ave_occup, "Latitude": np.round(lat, 2),
        "Longitude": np.round(lon, 2), "MedHouseVal": value,
    })


TABLES = {
    "BikeSharing": bike_sharing,
    "TaiwanCredit": taiwan_credit,
    "SimuCredit": simu_credit,
    "CaliforniaHousing": california_housing,
}


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, build in TABLES.items():
        table = build()
        path = OUT / (name + ".csv")
        table.to_csv(path, index=False)
        print("%-18s %6d rows x %2d columns  %7.1f kB" % (name, table.shape[0], table.shape[1], path.stat().st_size / 1e3))


if __name__ == "__main__":
    main()
