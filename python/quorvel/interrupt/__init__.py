"""The process-wide interrupt flag shared by quorvel's native modules.

The record lives in the extension module ``quorvel.interrupt.interrupt``::

    from quorvel.interrupt import interrupt as qvi
    qvi.interrupt()      # every blocking receive returns promptly
"""
