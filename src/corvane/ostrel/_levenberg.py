"""Levenberg-Marquardt least squares in plain float64 arithmetic: MINPACK's
lmdif (forward-difference Jacobian, QR with column pivoting, the
Levenberg-Marquardt parameter by Hebden's iteration, trust region scaled by
the Jacobian's column norms), step for step as SciPy's curve_fit runs it
with its default options, so that the fitted numbers are the ones users
have had, but with every operation written out here: each sum runs in one
fixed order and no library routine decides a bit."""

import math

_EPS = 2.220446049250313e-16  # float64 machine epsilon
_DWARF = 2.2250738585072014e-308  # smallest normal float64
_RDWARF, _RGIANT = 3.834e-20, 1.304e19


def enorm(v):
    """Euclidean norm, MINPACK's way: tiny, middling and huge entries in
    separate scaled sums, so that no square under- or overflows."""
    s1 = s2 = s3 = 0.0
    x1max = x3max = 0.0
    agiant = _RGIANT / len(v)
    for x in v:
        xabs = abs(x)
        if _RDWARF < xabs < agiant:
            s2 += xabs * xabs
        elif xabs <= _RDWARF:
            if xabs > x3max:
                q = x3max / xabs
                s3 = 1.0 + s3 * (q * q)
                x3max = xabs
            elif xabs != 0.0:
                q = xabs / x3max
                s3 += q * q
        elif xabs > x1max:
            q = x1max / xabs
            s1 = 1.0 + s1 * (q * q)
            x1max = xabs
        else:
            q = xabs / x1max
            s1 += q * q
    if s1 != 0.0:
        return x1max * math.sqrt(s1 + (s2 / x1max) / x1max)
    if s2 != 0.0:
        if s2 >= x3max:
            return math.sqrt(s2 * (1.0 + (x3max / s2) * (x3max * s3)))
        return math.sqrt(x3max * ((s2 / x3max) + (x3max * s3)))
    return x3max * math.sqrt(s3)


def _qrfac(a, m, n):
    """Householder QR with column pivoting of the m x n matrix a (a list of
    columns, overwritten): returns (ipvt, rdiag, acnorm)."""
    acnorm = [enorm(a[j]) for j in range(n)]
    rdiag = acnorm[:]
    wa = rdiag[:]
    ipvt = list(range(n))
    for j in range(min(m, n)):
        kmax = j
        for k in range(j, n):
            if rdiag[k] > rdiag[kmax]:
                kmax = k
        if kmax != j:
            a[j], a[kmax] = a[kmax], a[j]
            rdiag[kmax] = rdiag[j]
            wa[kmax] = wa[j]
            ipvt[j], ipvt[kmax] = ipvt[kmax], ipvt[j]
        aj = a[j]
        ajnorm = enorm(aj[j:])
        if ajnorm != 0.0:
            if aj[j] < 0.0:
                ajnorm = -ajnorm
            for i in range(j, m):
                aj[i] /= ajnorm
            aj[j] += 1.0
            for k in range(j + 1, n):
                ak = a[k]
                total = 0.0
                for i in range(j, m):
                    total += aj[i] * ak[i]
                temp = total / aj[j]
                for i in range(j, m):
                    ak[i] -= temp * aj[i]
                if rdiag[k] != 0.0:
                    temp = ak[j] / rdiag[k]
                    rdiag[k] *= math.sqrt(max(0.0, 1.0 - temp * temp))
                    q = rdiag[k] / wa[k]
                    if 0.05 * (q * q) <= _EPS:
                        rdiag[k] = enorm(ak[j + 1:])
                        wa[k] = rdiag[k]
        rdiag[j] = -ajnorm
    return ipvt, rdiag, acnorm


def _qrsolv(r, n, ipvt, diag, qtb):
    """x minimising |A x - b|^2 + |D x|^2 from A's QR (r: columns, upper
    triangle R, overwritten below it); returns (x, sdiag)."""
    x = [0.0] * n
    wa = [0.0] * n
    for j in range(n):
        for i in range(j, n):
            r[j][i] = r[i][j]
        x[j] = r[j][j]
        wa[j] = qtb[j]
    sdiag = [0.0] * n
    for j in range(n):
        l = ipvt[j]
        if diag[l] != 0.0:
            for k in range(j, n):
                sdiag[k] = 0.0
            sdiag[j] = diag[l]
            qtbpj = 0.0
            for k in range(j, n):
                if sdiag[k] == 0.0:
                    continue
                if abs(r[k][k]) < abs(sdiag[k]):
                    cotan = r[k][k] / sdiag[k]
                    sin = 0.5 / math.sqrt(0.25 + 0.25 * cotan * cotan)
                    cos = sin * cotan
                else:
                    tan = sdiag[k] / r[k][k]
                    cos = 0.5 / math.sqrt(0.25 + 0.25 * tan * tan)
                    sin = cos * tan
                r[k][k] = cos * r[k][k] + sin * sdiag[k]
                temp = cos * wa[k] + sin * qtbpj
                qtbpj = -sin * wa[k] + cos * qtbpj
                wa[k] = temp
                for i in range(k + 1, n):
                    temp = cos * r[k][i] + sin * sdiag[i]
                    sdiag[i] = -sin * r[k][i] + cos * sdiag[i]
                    r[k][i] = temp
        sdiag[j] = r[j][j]
        r[j][j] = x[j]
    nsing = n
    for j in range(n):
        if sdiag[j] == 0.0 and nsing == n:
            nsing = j
        if nsing < n:
            wa[j] = 0.0
    for j in range(nsing - 1, -1, -1):
        total = 0.0
        for i in range(j + 1, nsing):
            total += r[j][i] * wa[i]
        wa[j] = (wa[j] - total) / sdiag[j]
    for j in range(n):
        x[ipvt[j]] = wa[j]
    return x, sdiag


def _lmpar(r, n, ipvt, diag, qtb, delta, par):
    """The Levenberg-Marquardt parameter for the trust radius delta; returns (par, x)."""
    wa1 = [0.0] * n
    nsing = n
    for j in range(n):
        wa1[j] = qtb[j]
        if r[j][j] == 0.0 and nsing == n:
            nsing = j
        if nsing < n:
            wa1[j] = 0.0
    for j in range(nsing - 1, -1, -1):
        wa1[j] /= r[j][j]
        temp = wa1[j]
        for i in range(j):
            wa1[i] -= r[j][i] * temp
    x = [0.0] * n
    for j in range(n):
        x[ipvt[j]] = wa1[j]
    wa2 = [diag[j] * x[j] for j in range(n)]
    dxnorm = enorm(wa2)
    fp = dxnorm - delta
    if fp <= 0.1 * delta:
        return 0.0, x
    parl = 0.0
    if nsing >= n:
        for j in range(n):
            l = ipvt[j]
            wa1[j] = diag[l] * (wa2[l] / dxnorm)
        for j in range(n):
            total = 0.0
            for i in range(j):
                total += r[j][i] * wa1[i]
            wa1[j] = (wa1[j] - total) / r[j][j]
        temp = enorm(wa1)
        parl = ((fp / delta) / temp) / temp
    for j in range(n):
        total = 0.0
        for i in range(j + 1):
            total += r[j][i] * qtb[i]
        wa1[j] = total / diag[ipvt[j]]
    gnorm = enorm(wa1)
    paru = gnorm / delta
    if paru == 0.0:
        paru = _DWARF / min(delta, 0.1)
    par = max(par, parl)
    par = min(par, paru)
    if par == 0.0:
        par = gnorm / dxnorm
    it = 0
    while True:
        it += 1
        if par == 0.0:
            par = max(_DWARF, 0.001 * paru)
        temp = math.sqrt(par)
        wa1 = [temp * diag[j] for j in range(n)]
        x, sdiag = _qrsolv(r, n, ipvt, wa1, qtb)
        wa2 = [diag[j] * x[j] for j in range(n)]
        dxnorm = enorm(wa2)
        temp = fp
        fp = dxnorm - delta
        if abs(fp) <= 0.1 * delta or (parl == 0.0 and fp <= temp and temp < 0.0) or it == 10:
            return par, x
        for j in range(n):
            l = ipvt[j]
            wa1[j] = diag[l] * (wa2[l] / dxnorm)
        for j in range(n):
            wa1[j] /= sdiag[j]
            temp = wa1[j]
            for i in range(j + 1, n):
                wa1[i] -= r[j][i] * temp
        temp = enorm(wa1)
        parc = ((fp / delta) / temp) / temp
        if fp > 0.0:
            parl = max(parl, par)
        if fp < 0.0:
            paru = min(paru, par)
        par = max(parl, par + parc)


def fit(residuals, x0, ftol=1.49012e-8, xtol=1.49012e-8, gtol=0.0, factor=100.0):
    """Parameters minimising the sum of squares of residuals(params) (a list
    of floats), from x0: lmdif with SciPy's leastsq defaults (forward
    differences with step sqrt(eps) |x_j|, at most 200 (n + 1) evaluations,
    diagonal scaling from the Jacobian's columns)."""
    n = len(x0)
    x = [float(v) for v in x0]
    maxfev = 200 * (n + 1)
    fvec = residuals(x)
    m = len(fvec)
    nfev = 1
    fnorm = enorm(fvec)
    par = 0.0
    it = 1
    eps = math.sqrt(_EPS)
    diag = [0.0] * n
    delta = xnorm = 0.0
    while True:
        # Jacobian by forward differences, one column per parameter.
        fjac = []
        for j in range(n):
            temp = x[j]
            h = eps * abs(temp)
            if h == 0.0:
                h = eps
            x[j] = temp + h
            wa = residuals(x)
            x[j] = temp
            fjac.append([(wa[i] - fvec[i]) / h for i in range(m)])
        nfev += n
        ipvt, rdiag, acnorm = _qrfac(fjac, m, n)
        if it == 1:
            diag = [v if v != 0.0 else 1.0 for v in acnorm]
            xnorm = enorm([diag[j] * x[j] for j in range(n)])
            delta = factor * xnorm
            if delta == 0.0:
                delta = factor
        wa4 = fvec[:]
        qtf = [0.0] * n
        for j in range(n):
            col = fjac[j]
            if col[j] != 0.0:
                total = 0.0
                for i in range(j, m):
                    total += col[i] * wa4[i]
                temp = -total / col[j]
                for i in range(j, m):
                    wa4[i] += col[i] * temp
            col[j] = rdiag[j]
            qtf[j] = wa4[j]
        gnorm = 0.0
        if fnorm != 0.0:
            for j in range(n):
                l = ipvt[j]
                if acnorm[l] != 0.0:
                    total = 0.0
                    for i in range(j + 1):
                        total += fjac[j][i] * (qtf[i] / fnorm)
                    gnorm = max(gnorm, abs(total / acnorm[l]))
        if gnorm <= gtol:
            return x
        diag = [max(diag[j], acnorm[j]) for j in range(n)]
        while True:
            par, step = _lmpar(fjac, n, ipvt, diag, qtf, delta, par)
            step = [-v for v in step]
            trial = [x[j] + step[j] for j in range(n)]
            pnorm = enorm([diag[j] * step[j] for j in range(n)])
            if it == 1:
                delta = min(delta, pnorm)
            wa4 = residuals(trial)
            nfev += 1
            fnorm1 = enorm(wa4)
            actred = -1.0
            if 0.1 * fnorm1 < fnorm:
                q = fnorm1 / fnorm
                actred = 1.0 - q * q
            wa3 = [0.0] * n
            for j in range(n):
                temp = step[ipvt[j]]
                for i in range(j + 1):
                    wa3[i] += fjac[j][i] * temp
            temp1 = enorm(wa3) / fnorm
            temp2 = (math.sqrt(par) * pnorm) / fnorm
            prered = temp1 * temp1 + temp2 * temp2 / 0.5
            dirder = -(temp1 * temp1 + temp2 * temp2)
            ratio = actred / prered if prered != 0.0 else 0.0
            if ratio <= 0.25:
                temp = 0.5 if actred >= 0.0 else 0.5 * dirder / (dirder + 0.5 * actred)
                if 0.1 * fnorm1 >= fnorm or temp < 0.1:
                    temp = 0.1
                delta = temp * min(delta, pnorm / 0.1)
                par = par / temp
            elif par == 0.0 or ratio >= 0.75:
                delta = pnorm / 0.5
                par = 0.5 * par
            if ratio >= 0.0001:
                x = trial
                xnorm = enorm([diag[j] * x[j] for j in range(n)])
                fvec = wa4
                fnorm = fnorm1
                it += 1
            small_change = abs(actred) <= ftol and prered <= ftol and 0.5 * ratio <= 1.0
            if small_change or delta <= xtol * xnorm:
                return x
            if nfev >= maxfev or (abs(actred) <= _EPS and prered <= _EPS and 0.5 * ratio <= 1.0) \
                    or delta <= _EPS * xnorm or gnorm <= _EPS:
                return x
            if ratio >= 0.0001:
                break
