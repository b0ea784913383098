"""The dashboard's shared style sheet, as an HTML display object."""

from __future__ import annotations

from IPython.display import HTML, display

# A style element applies to the whole page: these rules also reach Vuetify's own snackbars,
# radio groups and ".vuetify-styles" elements in other outputs, which the "!important"
# declarations override on purpose. The last two let a chosen setting and a tab's name wrap
# onto a second line in a panel's narrow navigation column instead of being cut.
_STYLE = """<style>
.title {
    height: 10px;
    padding: 0px;
}
.hidden {
    overflow: hidden;
}
.height-space {
    height:10px;
}
.width-space {
    width:20px;
}
.v-snack__wrapper {
    min-width: 20% !important;
}
.input-card {
    margin-bottom: 10px;
    box-shadow: black;
    overflow: hidden;
}
.textinput {
    width: 180px;
    text-align: center;
}
.btn {
    margin: 10px;
}
.setting-btn {
    width: 50px;
    height: 50px;
    padding: 10px;
}
.select {
    width: 200px;
}
.progress {
    overflow: hidden;
}
.vuetify-styles {
    overflow: hidden !important;
}
.selected {
    background-color: #bbb;
}
.card {
    position: relative;
    margin: 0.5rem 0.1rem 1rem 0.2rem;
    background-color: #fff;
    -webkit-transition: -webkit-box-shadow .25s;
    transition: -webkit-box-shadow .25s;
    transition: box-shadow .25s;
    transition: box-shadow .25s, -webkit-box-shadow .25s;
    border-radius: 2px;
    box-shadow: 0 2px 2px 0 rgb(0 0 0 / 14%), 0 3px 1px -2px rgb(0 0 0 / 12%), 0 1px 5px 0 rgb(0 0 0 / 20%);
    padding: 24px;
    color: white;
    overflow: hidden;
}
.v-input--radio-group__input {
    flex-direction: row !important;
}
.kavrin-settings .v-select__selection--comma {
    white-space: normal;
}
.kavrin-panel .v-list-item__title {
    white-space: normal;
}
</style>
"""


def load_css():
    """Return the dashboard style sheet as a new IPython ``HTML`` object, without displaying it."""
    return HTML(_STYLE)


def apply_css():
    """Display the dashboard style sheet in the current output, so its rules reach the page."""
    display(load_css())
