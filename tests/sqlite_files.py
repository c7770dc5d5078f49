"""Reading and labelling SQLite files the way another program sharing them
would, for the stores' layout tests: a file's user_version, and everything
in it (to show a refused file is left untouched)."""
import sqlite3


def user_version(path):
    with sqlite3.connect(path) as db:
        return db.execute("PRAGMA user_version").fetchone()[0]


def set_user_version(path, version):
    with sqlite3.connect(path) as db:
        db.execute(f"PRAGMA user_version = {int(version)}")


def contents(path):
    """Every row of every table, the schema and the user_version."""
    with sqlite3.connect(path) as db:
        out = {"user_version": db.execute("PRAGMA user_version").fetchone()[0],
               "schema": sorted(db.execute("SELECT type, name, sql FROM sqlite_master").fetchall(), key=str)}
        for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall():
            out[name] = sorted(db.execute(f'SELECT * FROM "{name}"').fetchall(), key=repr)
    return out
