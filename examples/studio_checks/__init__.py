"""The example studio's checks, handed to the Api as its built-in check set."""
