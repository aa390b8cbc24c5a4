"""The fault tests, by area; fault_test.py runs them."""
